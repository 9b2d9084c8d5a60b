#!/usr/bin/python3
"""A private DHT of libtorrent nodes on loopback, driven over standard input.

Run with Debian's /usr/bin/python3 (it has the libtorrent module). Node i binds
127.0.0.<base + i> on a port the system picks; no public bootstrap node is used
and the nodes are introduced to each other directly.

Prints on start:
  NODES ip:port,ip:port,...            every node's DHT endpoint
Commands (one per line) and their answers:
  announce <hex>    node 0 announces itself for the info-hash; once another node
                    finds it: ANNOUNCED <hex> ip:port
  get_peers <hex>   the last node looks the info-hash up: PEERS <hex> ip:port,...
  quit              ends (so does the end of standard input or --time)
"""
import argparse
import os
import select
import sys
import tempfile
import time
import warnings

warnings.simplefilter("ignore")
import libtorrent as lt


def settings(ip):
    assert ip.startswith("127.")
    return {
        "listen_interfaces": "%s:0" % ip, "outgoing_interfaces": ip,
        "enable_dht": True, "dht_bootstrap_nodes": "",
        "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        # Loopback nodes share one /8 and sit next to each other: let them in.
        "dht_restrict_routing_ips": False, "dht_restrict_search_ips": False,
        "dht_prefer_verified_node_ids": False, "dht_enforce_node_id": False,
        "dht_ignore_dark_internet": False,
        # The default bans a source sending more than 5 packets a second.
        "dht_block_ratelimit": 100000, "dht_block_timeout": 1,
        "allow_multiple_connections_per_ip": True,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "alert_mask": lt.alert_category.dht_operation,
    }


def say(*words):
    print(*words, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=12)
    parser.add_argument("--base-ip", type=int, default=60, help="last byte of node 0's address")
    parser.add_argument("--time", type=float, default=120, help="seconds before giving up")
    args = parser.parse_args()

    ips = ["127.0.0.%d" % (args.base_ip + i) for i in range(args.count)]
    sessions = [lt.session(settings(ip)) for ip in ips]
    endpoints = [(ip, s.listen_port()) for ip, s in zip(ips, sessions)]
    for i, s in enumerate(sessions):
        for j in (i - 1, i + 1, i + 2):  # a ring with chords; the DHT fills in the rest
            s.add_dht_node(endpoints[j % args.count])
    say("NODES " + ",".join("%s:%d" % e for e in endpoints))

    saves = tempfile.TemporaryDirectory()
    announcing = {}  # hex -> (handle, time of the last forced announce)
    confirmed = set()
    started = time.time()
    finder = sessions[-1]
    last_lookup = 0.0
    while time.time() - started < args.time:
        ready, _, _ = select.select([sys.stdin], [], [], 0.1)
        if ready:
            line = sys.stdin.readline()
            if not line or line.strip() == "quit":
                return 0
            words = line.split()
            if len(words) == 2 and words[0] == "announce":
                params = lt.add_torrent_params()
                params.info_hashes = lt.info_hash_t(lt.sha1_hash(bytes.fromhex(words[1])))
                params.save_path = os.path.join(saves.name, words[1])
                handle = sessions[0].add_torrent(params)
                handle.force_dht_announce()
                announcing[words[1]] = (handle, time.time())
            elif len(words) == 2 and words[0] == "get_peers":
                finder.dht_get_peers(lt.sha1_hash(bytes.fromhex(words[1])))
        now = time.time()
        for hex_hash, (handle, forced) in list(announcing.items()):
            if now - forced > 3:  # again until it is found: the DHT may still be settling
                handle.force_dht_announce()
                announcing[hex_hash] = (handle, now)
            if now - last_lookup > 1:
                finder.dht_get_peers(lt.sha1_hash(bytes.fromhex(hex_hash)))
                last_lookup = now
        for alert in finder.pop_alerts():
            if not isinstance(alert, lt.dht_get_peers_reply_alert):
                continue
            hex_hash = str(alert.info_hash)
            peers = ["%s:%d" % peer for peer in alert.peers()]
            if hex_hash in announcing:
                own = "%s:%d" % endpoints[0]
                if own in peers:
                    say("ANNOUNCED", hex_hash, own)
                    del announcing[hex_hash]
                    confirmed.add(hex_hash)
            elif hex_hash not in confirmed:
                say("PEERS", hex_hash, ",".join(peers))
        for s in sessions[:-1]:
            s.pop_alerts()
    return 1


if __name__ == "__main__":
    sys.exit(main())
