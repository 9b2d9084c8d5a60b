/*
 * Translates between bencoded DHT datagrams and the structures the node works with. Parsing resets
 * the caller's Message, walks the top dictionary once with a bounds-checked cursor and passes the
 * argument dictionary to a second walker that fills the same Message; the kind is settled only
 * after the closing 'e'. Node lists stay pointers into the datagram, so a Message must not outlive
 * it, while ids, tid, token and peers are copied. Writing goes the other way: a write function
 * appends literal bencode fragments to the caller's buffer, ends with a shared tail and returns
 * the length, or -1 when the buffer was too small.
 */
#include "engine/bittorrent/detail/dht_message.h"

#include <cstring>

namespace nimbrel::dht {
namespace {

// A cursor over one datagram. Every read checks the end first; the first failure
// sticks and ends the parse.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : at(data), end(data + length) {}

  bool atEnd() const { return at >= end; }
  bool next(uint8_t byte) const { return at < end && *at == byte; }
  // Advances without a bounds check, so callers first confirm the current byte with next().
  void skipByte() { ++at; }

  // A byte string "<length>:<bytes>"; s points into the datagram.
  bool readString(const uint8_t** s, size_t* length) {
    size_t value = 0;
    int digits = 0;
    while (at < end && *at >= '0' && *at <= '9') {
      // Nine digits keep value below 10^9, so the multiplication cannot overflow. A tenth digit
      // fails the parse, leading zeros included.
      if (++digits > 9) return false;
      value = value * 10 + (*at - '0');
      ++at;
    }
    if (digits == 0 || at >= end || *at != ':') return false;
    ++at;
    // Compares with the bytes left instead of adding value to the cursor, so no pointer past the
    // end is ever formed. For "5:abc" value is 5 with 3 bytes left, and the read fails.
    if (value > static_cast<size_t>(end - at)) return false;
    *s = at;
    *length = value;
    at += value;
    return true;
  }

  // An integer "i<digits>e". inRange is false for values beyond 19 digits (the
  // value is then 0); the integer is still consumed.
  bool readInteger(int64_t* value, bool* inRange) {
    if (!next('i')) return false;
    ++at;
    bool negative = false;
    if (next('-')) {
      negative = true;
      ++at;
    }
    int64_t result = 0;
    int digits = 0;
    *inRange = true;
    while (at < end && *at >= '0' && *at <= '9') {
      // The 19th digit already clears inRange: 18 digits stay below 10^18, which int64_t holds.
      // Further digits are only stepped over, so the cursor still ends behind the integer.
      if (++digits > 18) *inRange = false;
      if (*inRange) result = result * 10 + (*at - '0');
      ++at;
    }
    if (digits == 0 || !next('e')) return false;
    ++at;
    *value = *inRange ? (negative ? -result : result) : 0;
    return true;
  }

  // Any value, nested up to kMaxSkipDepth; dictionaries are walked like lists.
  bool skipValue() {
    // A depth counter takes the place of recursion, so nested input cannot grow the stack. For
    // "li1ee" the 'l' makes depth 1, the integer is consumed, and the last 'e' brings depth back
    // to 0 and ends the loop. A plain string or integer ends it after one pass.
    int depth = 0;
    do {
      if (at >= end) return false;
      uint8_t c = *at;
      if (c == 'i') {
        int64_t ignored;
        bool inRange;
        if (!readInteger(&ignored, &inRange)) return false;
      } else if (c >= '0' && c <= '9') {
        const uint8_t* s;
        size_t length;
        if (!readString(&s, &length)) return false;
      } else if (c == 'l' || c == 'd') {
        if (++depth > kMaxSkipDepth) return false;
        ++at;
      } else if (c == 'e' && depth > 0) {
        --depth;
        ++at;
      } else {
        // An 'e' at depth 0 also lands here, so a dictionary key without a value fails the parse.
        return false;
      }
    } while (depth > 0);
    return true;
  }

 private:
  const uint8_t* at;
  const uint8_t* end;
};

bool keyIs(const uint8_t* key, size_t length, const char* text) {
  size_t textLength = strlen(text);
  return length == textLength && memcmp(key, text, length) == 0;
}

// A 20-byte string into id, once; other lengths leave id untouched.
bool readId(Reader& reader, Id* id, bool* seen) {
  const uint8_t* s;
  size_t length;
  if (!reader.readString(&s, &length)) return false;
  // The seen flag goes up whatever the length was, so a first copy of the wrong length also blocks
  // a later valid one.
  if (!*seen && length == kIdSize) memcpy(id->data(), s, kIdSize);
  *seen = true;
  return true;
}

// A list, at the reader's 'l': each byte string goes to take(s, length); other
// entries are skipped.
template <typename Take>
bool readStringList(Reader& reader, Take take) {
  reader.skipByte();
  while (!reader.next('e')) {
    if (reader.atEnd()) return false;
    if (reader.next('l') || reader.next('d') || reader.next('i')) {
      if (!reader.skipValue()) return false;
      continue;
    }
    const uint8_t* s;
    size_t length;
    if (!reader.readString(&s, &length)) return false;
    take(s, length);
  }
  reader.skipByte();
  return true;
}

// Peers: each 6-byte string is an IPv4 peer, each 18-byte string an IPv6 peer.
bool readValues(Reader& reader, Message* out) {
  return readStringList(reader, [out](const uint8_t* s, size_t length) {
    // Entries that no longer fit are dropped without failing the parse. Testing with the whole
    // entry added keeps the stored length a multiple of the entry size.
    if (length == kCompactPeer4Size && out->valuesLength + kCompactPeer4Size <= kMaxValuesSize) {
      memcpy(out->values + out->valuesLength, s, length);
      out->valuesLength += kCompactPeer4Size;
    } else if (length == kCompactPeer6Size && out->values6Length + kCompactPeer6Size <= kMaxValuesSize) {
      memcpy(out->values6 + out->values6Length, s, length);
      out->values6Length += kCompactPeer6Size;
    }
  });
}

// Address families asked for: "n4" and "n6" set their bits.
bool readWant(Reader& reader, int* want) {
  return readStringList(reader, [want](const uint8_t* s, size_t length) {
    // Other strings leave want alone, so it can stay 0 although the key was present; the node then
    // answers for the sender's own family.
    if (keyIs(s, length, "n4")) *want |= kWantNodes4;
    if (keyIs(s, length, "n6")) *want |= kWantNodes6;
  });
}

// Which fields of the argument dictionaries have been read already.
struct Seen {
  // A flag goes up on the first occurrence that has the expected type, even if its value was
  // refused. A repeated key therefore cannot replace the first value, and a second "values" or
  // "want" list cannot add to the first.
  bool id = false, infoHash = false, target = false, port = false, impliedPort = false;
  bool token = false, nodes = false, nodes6 = false, values = false, want = false;
};

// The "a" or "r" dictionary.
bool readArguments(Reader& reader, Message* out, Seen* seen) {
  reader.skipByte();  // 'd'
  while (!reader.next('e')) {
    const uint8_t* key;
    size_t keyLength;
    if (!reader.readString(&key, &keyLength)) return false;
    // Anything that does not start an integer, list or dictionary is taken for a string; a stray
    // byte then fails in readString. A known key with a value of another type misses its branch
    // and is skipped like an unknown key.
    bool string = !reader.atEnd() && !reader.next('i') && !reader.next('l') && !reader.next('d');
    if (keyIs(key, keyLength, "id") && string) {
      if (!readId(reader, &out->id, &seen->id)) return false;
    } else if (keyIs(key, keyLength, "info_hash") && string) {
      if (!readId(reader, &out->infoHash, &seen->infoHash)) return false;
    } else if (keyIs(key, keyLength, "target") && string) {
      if (!readId(reader, &out->target, &seen->target)) return false;
    } else if ((keyIs(key, keyLength, "port") || keyIs(key, keyLength, "implied_port")) && reader.next('i')) {
      int64_t value;
      bool inRange;
      if (!reader.readInteger(&value, &inRange)) return false;
      // Length tells the two keys apart: "port" has 4 bytes and "implied_port" has 12.
      if (keyLength == 4 && !seen->port) {
        seen->port = true;
        // A port outside 1 to 65535 becomes 0, the same as a missing one, and the announce handler
        // refuses it unless implied_port is set.
        out->port = inRange && value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
      } else if (keyLength != 4 && !seen->impliedPort) {
        seen->impliedPort = true;
        // An integer too long for readInteger arrives as 0 and so leaves impliedPort false.
        out->impliedPort = value != 0;
      }
    } else if ((keyIs(key, keyLength, "token") || keyIs(key, keyLength, "nodes") ||
                keyIs(key, keyLength, "nodes6")) && string) {
      const uint8_t* s;
      size_t length;
      if (!reader.readString(&s, &length)) return false;
      // "token" and "nodes" both have 5 bytes, so the first byte decides between them; "nodes6" is
      // the one with 6.
      if (keyLength == 5 && key[0] == 't') {
        if (!seen->token && length >= 1 && length <= kMaxReadTokenSize) {
          memcpy(out->token, s, length);
          out->tokenLength = static_cast<int>(length);
        }
        seen->token = true;
      } else if (keyLength == 5) {
        if (!seen->nodes && length >= 1 && length <= kMaxNodesSize) {
          // No copy is made, and whether the length is a whole number of entries is not checked
          // here; the reply handler does that.
          out->nodes = s;
          out->nodesLength = static_cast<int>(length);
        }
        seen->nodes = true;
      } else {
        if (!seen->nodes6 && length >= 1 && length <= kMaxNodes6Size) {
          out->nodes6 = s;
          out->nodes6Length = static_cast<int>(length);
        }
        seen->nodes6 = true;
      }
    } else if (keyIs(key, keyLength, "values") && reader.next('l') && !seen->values) {
      seen->values = true;
      if (!readValues(reader, out)) return false;
    } else if (keyIs(key, keyLength, "want") && reader.next('l') && !seen->want) {
      seen->want = true;
      if (!readWant(reader, &out->want)) return false;
    } else if (!reader.skipValue()) {
      return false;
    }
  }
  reader.skipByte();
  return true;
}

// The q value matters only when y says query. A query with an unknown method counts as
// Unparseable, which the node drops without an answer.
MessageKind classify(const uint8_t* y, size_t yLength, const uint8_t* q, size_t qLength) {
  if (!y || yLength != 1) return MessageKind::Unparseable;
  if (y[0] == 'r') return MessageKind::Reply;
  if (y[0] == 'e') return MessageKind::Error;
  if (y[0] != 'q' || !q) return MessageKind::Unparseable;
  if (keyIs(q, qLength, "ping")) return MessageKind::Ping;
  if (keyIs(q, qLength, "find_node")) return MessageKind::FindNode;
  if (keyIs(q, qLength, "get_peers")) return MessageKind::GetPeers;
  if (keyIs(q, qLength, "announce_peer")) return MessageKind::AnnouncePeer;
  return MessageKind::Unparseable;
}

}  // namespace

// The reset comes first because out may hold an earlier message or nothing defined. After a
// failure kind stays Unparseable, but fields read before the bad byte keep their values, so
// callers must test kind before using them. Bytes after the closing 'e' are ignored.
MessageKind parse_message(const uint8_t* data, size_t length, Message* out) {
  out->kind = MessageKind::Unparseable;
  out->tidLength = 0;
  out->id.fill(0);
  out->infoHash.fill(0);
  out->target.fill(0);
  out->port = 0;
  out->impliedPort = false;
  out->tokenLength = 0;
  out->nodes = out->nodes6 = nullptr;
  out->nodesLength = out->nodes6Length = 0;
  out->valuesLength = out->values6Length = 0;
  out->want = 0;
  if (!data) return out->kind;

  Reader reader(data, length);
  if (!reader.next('d')) return out->kind;
  reader.skipByte();
  const uint8_t* y = nullptr;
  const uint8_t* q = nullptr;
  size_t yLength = 0, qLength = 0;
  bool seenTid = false, seenArguments = false;
  Seen seen;
  while (!reader.next('e')) {
    const uint8_t* key;
    size_t keyLength;
    if (!reader.readString(&key, &keyLength)) return out->kind;
    bool string = !reader.atEnd() && !reader.next('i') && !reader.next('l') && !reader.next('d');
    // A t, y or q whose value is not a string falls through to skipValue and counts as absent.
    if (keyLength == 1 && string && (key[0] == 't' || key[0] == 'y' || key[0] == 'q')) {
      const uint8_t* s;
      size_t sLength;
      if (!reader.readString(&s, &sLength)) return out->kind;
      if (key[0] == 't' && !seenTid) {
        seenTid = true;
        // A tid of unsuitable length leaves tidLength 0. The node then bans the sender if the
        // message is a reply, and echoes an empty tid if it is a query.
        if (sLength >= 1 && sLength <= kMaxTidSize) {
          memcpy(out->tid, s, sLength);
          out->tidLength = static_cast<int>(sLength);
        }
      } else if (key[0] == 'y' && !y) {
        y = s;
        yLength = sLength;
      } else if (key[0] == 'q' && !q) {
        q = s;
        qLength = sLength;
      }
    } else if (keyLength == 1 && (key[0] == 'a' || key[0] == 'r') && reader.next('d') && !seenArguments) {
      // Queries carry their arguments under "a" and replies under "r". The first such dictionary
      // is read and a second one skipped; the key is not compared with y.
      seenArguments = true;
      if (!readArguments(reader, out, &seen)) return out->kind;
    } else if (!reader.skipValue()) {
      return out->kind;
    }
  }
  out->kind = classify(y, yLength, q, qLength);
  return out->kind;
}

namespace {

// Appends to a fixed buffer; remembers when something did not fit.
class Writer {
 public:
  Writer(uint8_t* buffer, size_t capacity) : out(buffer), capacity(capacity) {}

  Writer& raw(const void* data, size_t length) {
    // used never exceeds capacity, so this subtraction cannot wrap, whereas used + length could.
    // Once a piece is refused, later shorter ones are dropped as well, so nothing is written after
    // a gap.
    if (length > capacity - used) {
      overflow = true;
    } else if (!overflow) {
      memcpy(out + used, data, length);
      used += length;
    }
    return *this;
  }
  Writer& text(const char* s) { return raw(s, strlen(s)); }
  Writer& number(int64_t value) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    // Negating in unsigned arithmetic stays defined for the smallest int64_t, whose magnitude 2^63
    // has no positive int64_t.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    if (negative) digits[n++] = '-';
    // Digits were collected last first: 203 arrives as 3, 0, 2 and is turned round here. The
    // longest number has 19 digits and a sign, which 24 bytes hold.
    char ordered[24];
    for (int i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
    return raw(ordered, n);
  }
  // "<length>:<bytes>"
  Writer& string(const void* data, size_t length) {
    number(static_cast<int64_t>(length));
    raw(":", 1);
    return raw(data, length);
  }
  Writer& id(const Id& value) { return raw(value.data(), value.size()); }

  // The tail every message ends with: "1:t" TID [v] "1:y1:" kind "e".
  int finish(const Envelope& envelope, const char* kind) {
    // Bencode wants dictionary keys in sorted order, so t, v and y must follow the a, e, q or r
    // part already written.
    text("1:t");
    string(envelope.tid, envelope.tidLength);
    if (envelope.version) {
      text("1:v4:");
      raw(envelope.version, 4);
    }
    text("1:y1:").text(kind).text("e");
    return overflow ? -1 : static_cast<int>(used);
  }

 private:
  uint8_t* out;
  size_t capacity;
  size_t used = 0;
  bool overflow = false;
};

}  // namespace

// The literal "20:" relies on an Id being 20 bytes. With a 4-byte tid the message takes 58 bytes:
// 12 + 20 for the start and id, 10 for the method, 9 for the tid and 7 for the tail. A version
// adds 9.
int write_ping(uint8_t* out, size_t capacity, const Envelope& envelope) {
  Writer w(out, capacity);
  w.text("d1:ad2:id20:").id(*envelope.ownId).text("e1:q4:ping");
  return w.finish(envelope, "q");
}

// A want of 0 leaves the key out, and the asked node chooses the address family itself.
int write_find_node(uint8_t* out, size_t capacity, const Envelope& envelope, const Id& target, int want) {
  Writer w(out, capacity);
  w.text("d1:ad2:id20:").id(*envelope.ownId).text("6:target20:").id(target);
  if (want) {
    w.text("4:wantl");
    if (want & kWantNodes4) w.text("2:n4");
    if (want & kWantNodes6) w.text("2:n6");
    w.text("e");
  }
  w.text("e1:q9:find_node");
  return w.finish(envelope, "q");
}

int write_get_peers(uint8_t* out, size_t capacity, const Envelope& envelope, const Id& infoHash) {
  Writer w(out, capacity);
  w.text("d1:ad2:id20:").id(*envelope.ownId).text("9:info_hash20:").id(infoHash).text("e1:q9:get_peers");
  return w.finish(envelope, "q");
}

// Sends the port explicitly and no implied_port, so the receiver is asked to store this port and
// not the one the datagram came from. The token must be the one that receiver handed out.
int write_announce_peer(uint8_t* out, size_t capacity, const Envelope& envelope, const Id& infoHash,
                        uint16_t port, const uint8_t* token, int tokenLength) {
  Writer w(out, capacity);
  w.text("d1:ad2:id20:").id(*envelope.ownId).text("9:info_hash20:").id(infoHash);
  w.text("4:porti").number(port).text("e5:token").string(token, tokenLength);
  w.text("e1:q13:announce_peer");
  return w.finish(envelope, "q");
}

int write_pong(uint8_t* out, size_t capacity, const Envelope& envelope) {
  Writer w(out, capacity);
  w.text("d1:rd2:id20:").id(*envelope.ownId).text("e");
  return w.finish(envelope, "r");
}

// A null pointer leaves its key out, while a non-null one with nothing behind it writes an empty
// value, such as "5:nodes0:" or "6:valuesle". The fields are written in key order, which bencode
// requires.
int write_nodes_reply(uint8_t* out, size_t capacity, const Envelope& envelope, const NodesReply& reply) {
  Writer w(out, capacity);
  w.text("d1:rd2:id20:").id(*envelope.ownId);
  if (reply.nodes) w.text("5:nodes").string(reply.nodes, reply.nodesLength);
  if (reply.nodes6) w.text("6:nodes6").string(reply.nodes6, reply.nodes6Length);
  if (reply.token) w.text("5:token").string(reply.token, reply.tokenLength);
  if (reply.values) {
    w.text("6:valuesl");
    for (int i = 0; i < reply.valueCount; ++i)
      w.string(reply.values + static_cast<size_t>(i) * reply.valueSize, reply.valueSize);
    w.text("e");
  }
  w.text("e");
  return w.finish(envelope, "r");
}

// The error is a list of code and text: code 203 with text "x" starts the message as
// "d1:eli203e1:xe".
int write_error(uint8_t* out, size_t capacity, const Envelope& envelope, int code, const char* text) {
  Writer w(out, capacity);
  w.text("d1:eli").number(code).text("e").string(text, strlen(text)).text("e");
  return w.finish(envelope, "e");
}

}  // namespace nimbrel::dht
