#!/usr/bin/python3
"""A libtorrent peer for tests and benchmarks, on loopback only.

Run it with Debian's /usr/bin/python3 (python3-libtorrent). It speaks plaintext
TCP only: no uTP, no encryption, no local discovery, UPnP or NAT-PMP. It
announces only to the loopback trackers given with --tracker, and runs a DHT only
when --dht-node names loopback nodes to join (a private DHT). Lines on standard output:

  listening HOST PORT   the listen socket is open (PORT is the real one)
  ready                 listening, and with --seed the data was checked
  progress P            now and then while downloading (0.0 to 1.0)
  done                  every piece is in and checked (leechers; with --files, every
                        piece of those files)
  uploaded BYTES        at exit
  messages NAME=COUNT...  at exit with --message-counts: the peer wire messages it
                        received, by kind (every kind that came at least once)

With --log-requests FILE it writes every block request it receives to FILE as it
arrives, one a line: "PEER PIECE BEGIN LENGTH" (decimal).

It ends on SIGTERM, after --time seconds, with --exit-when-done once it has
everything, and with --stop-on-eof when its standard input closes (the test that
started it went away).

Examples:
  seeder : bt_peer.py --torrent t.torrent --save DIR --listen 127.0.0.2:0 --seed
  leecher: bt_peer.py --torrent t.torrent --save OUT --listen 127.0.0.3:0 --connect 127.0.0.1:4242 --exit-when-done
"""
import argparse
import signal
import sys
import threading
import time
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import libtorrent as lt  # noqa: E402


def loopback(hostport):
    host = hostport.rsplit(":", 1)[0].strip("[]")
    if not (host.startswith("127.") or host == "::1"):
        sys.exit("bt_peer: refusing the non-loopback address %r" % hostport)
    return host, int(hostport.rsplit(":", 1)[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--save", required=True, help="folder that holds (or receives) the data")
    parser.add_argument("--listen", required=True, help="127.0.0.x:PORT (PORT 0: any free port)")
    parser.add_argument("--seed", action="store_true", help="check the data present, then seed")
    parser.add_argument("--connect", action="append", default=[], help="HOST:PORT to connect to (repeatable)")
    parser.add_argument("--exit-when-done", action="store_true")
    parser.add_argument("--time", type=float, default=120, help="seconds before giving up")
    parser.add_argument("--tracker", action="append", default=[], help="loopback tracker URL to announce to (repeatable)")
    parser.add_argument("--download-limit", type=int, default=0, help="bytes per second, 0: none")
    parser.add_argument("--upload-limit", type=int, default=0, help="bytes per second, 0: none")
    parser.add_argument("--stop-on-eof", action="store_true", help="end when standard input closes")
    parser.add_argument("--dht-node", action="append", default=[], help="loopback DHT node HOST:PORT (repeatable)")
    parser.add_argument("--fast", action="store_true", help="larger send buffers and disk queues (benchmarks)")
    parser.add_argument("--files", help="only these file indexes, comma-separated (leechers)")
    parser.add_argument("--log-requests", help="file that receives every block request received")
    parser.add_argument("--message-counts", action="store_true", help="print the messages received, by kind, at exit")
    args = parser.parse_args()

    host, port = loopback(args.listen)
    targets = [loopback(x) for x in args.connect]
    settings = {
        "listen_interfaces": "%s:%d" % (host, port),
        "outgoing_interfaces": host,
        "enable_dht": False,
        "dht_bootstrap_nodes": "",
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "out_enc_policy": 2,  # plaintext only
        "in_enc_policy": 1,
        "allow_multiple_connections_per_ip": True,
        "ignore_limits_on_local_network": False,
        "upload_rate_limit": args.upload_limit,
        "download_rate_limit": args.download_limit,
        "user_agent": "nimbrel-test",
        "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
    }
    if args.log_requests:
        settings["alert_mask"] |= lt.alert.category_t.peer_log_notification
        settings["alert_queue_size"] = 1 << 20
    request_log = open(args.log_requests, "w") if args.log_requests else None
    dht_nodes = [loopback(x) for x in args.dht_node]
    if dht_nodes:
        settings.update({
            "enable_dht": True,
            # Loopback nodes share one /8 and sit next to each other: let them in.
            "dht_restrict_routing_ips": False, "dht_restrict_search_ips": False,
            "dht_prefer_verified_node_ids": False, "dht_enforce_node_id": False,
            "dht_ignore_dark_internet": False,
            "dht_block_ratelimit": 100000, "dht_block_timeout": 1,
        })
    if args.fast:
        settings.update({
            "send_buffer_watermark": 8 * 1048576,
            "send_buffer_low_watermark": 1048576,
            "send_buffer_watermark_factor": 150,
            "max_queued_disk_bytes": 16 * 1048576,
            "aio_threads": 8,
            "send_socket_buffer_size": 4 * 1048576,
            "recv_socket_buffer_size": 4 * 1048576,
        })
    session = lt.session(settings)
    for node in dht_nodes:
        session.add_dht_node(node)
    info = lt.torrent_info(args.torrent)
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = args.save
    if args.files:
        chosen = {int(index) for index in args.files.split(",")}
        params.file_priorities = [4 if index in chosen else 0 for index in range(info.num_files())]
    handle = session.add_torrent(params)
    trackers = []
    for url in args.tracker:
        loopback(url.split("://", 1)[-1].split("/", 1)[0])
        trackers.append(lt.announce_entry(url))
    handle.replace_trackers(trackers)

    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))
    signal.signal(signal.SIGINT, lambda *_: stop.update(now=True))

    def watch_input():
        sys.stdin.read()
        stop.update(now=True)

    if args.stop_on_eof:
        threading.Thread(target=watch_input, daemon=True).start()

    started = time.time()
    listening = False
    announced_ready = False
    connected = False
    finished = False
    last_progress = 0.0
    last_dht_announce = 0.0
    code = 0
    def take_alerts():
        for alert in session.pop_alerts():
            if isinstance(alert, lt.peer_log_alert):
                # "... <== REQUEST [ piece: 12 s: 4000 l: 4000 ]" (begin and length in hex)
                text = alert.message()
                if request_log and "<== REQUEST" in text:
                    fields = text[text.index("<== REQUEST"):].replace("[", " ").replace("]", " ").split()
                    values = dict(zip(fields[2::2], fields[3::2]))
                    request_log.write("%s:%d %d %d %d\n" % (alert.ip[0], alert.ip[1], int(values["piece:"]),
                                                          int(values["s:"], 16), int(values["l:"], 16)))
                continue
            yield alert

    while not stop["now"]:
        for alert in take_alerts():
            if isinstance(alert, lt.listen_succeeded_alert) and not listening:
                listening = True
                print("listening %s %d" % (host, alert.port), flush=True)
            elif isinstance(alert, lt.listen_failed_alert):
                print("listen failed: %s" % alert.message(), flush=True)
                return 3
        if args.seed and announced_ready and not targets and not dht_nodes:
            # A seeder that is ready only serves: its status is not asked again, so
            # that what it spends is what serving its peers costs.
            if time.time() - started > args.time:
                print("timed out", flush=True)
                code = 1
                break
            if request_log:
                for _ in take_alerts():
                    pass
            time.sleep(0.02)
            continue
        status = handle.status()
        checked = status.state not in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
        if listening and not announced_ready and (not args.seed or (checked and status.is_seeding)):
            announced_ready = True
            print("ready", flush=True)
        if announced_ready and not connected and targets:
            for target in targets:
                handle.connect_peer(target)
            connected = True
        if dht_nodes and announced_ready and time.time() - last_dht_announce >= 5:
            # Again now and then: a private DHT of a few nodes may still be settling.
            last_dht_announce = time.time()
            handle.force_dht_announce()
        if not args.seed and time.time() - last_progress >= 1:
            last_progress = time.time()
            print("progress %.4f" % status.progress, flush=True)
        complete = status.is_seeding or (
            args.files and checked and status.total_wanted > 0 and status.total_wanted_done == status.total_wanted)
        if not args.seed and complete and not finished:
            finished = True
            print("done", flush=True)
            if args.exit_when_done:
                break
        if time.time() - started > args.time:
            print("timed out", flush=True)
            code = 1
            break
        time.sleep(0.02)
    if request_log:
        for _ in take_alerts():
            pass
        request_log.close()
    if args.message_counts:
        session.post_session_stats()
        deadline = time.time() + 5
        counts = None
        while counts is None and time.time() < deadline:
            session.wait_for_alert(100)
            for alert in session.pop_alerts():
                if isinstance(alert, lt.session_stats_alert):
                    counts = alert.values
        prefix = "ses.num_incoming_"
        names = sorted(m.name for m in lt.session_stats_metrics() if m.name.startswith(prefix))
        counts = counts or {}
        print("messages " + " ".join("%s=%d" % (name[len(prefix):], counts.get(name, 0))
                                      for name in names if counts.get(name, 0)), flush=True)
    print("uploaded %d" % handle.status().all_time_upload, flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
