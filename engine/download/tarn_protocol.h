#pragma once
// The Tarn peer protocol: the frames a client sends, the framing of what it
// receives, and the range list through which a peer says which bytes of the file
// it holds. Plain functions and value types; no sockets here.
//
// Every frame is an 8-byte header, u32 magic and u32 body length, followed by the
// body, whose first byte is the command. Integers are little-endian. Frames the
// client sends carry magic 0x44; a received frame with magic 0x36 is always a data
// frame, any other magic marks a command frame (the relay takes only 0x44 and 0x46
// there). A body longer than 98304 bytes ends the connection.
//
// Data frame body: command byte, one unexamined byte, u64 file offset of the first
// data byte, u32 data length L (at least 1), then L data bytes; the body may run
// on past them.
//
// Range list body (command 0x67): command byte, one unexamined byte, u32 entry
// count, then the entries. Each entry is a size byte S, the offset in (S & 0x0f)
// bytes and the length in (S >> 4) bytes, least significant byte first; a high
// nibble of 8 to 15 means no length bytes (length 0). Entries of length 0 are
// skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

struct PieceBitfield;

constexpr uint32_t kTarnClientMagic = 0x44;        // every frame the client sends
constexpr uint32_t kTarnDataMagic = 0x36;          // a data frame, whatever its command byte
constexpr uint32_t kTarnSecondCommandMagic = 0x46; // a command frame as the relay reads it
constexpr size_t kTarnHeaderBytes = 8;
constexpr uint32_t kTarnMaxBodyBytes = 98304;      // a longer announced body ends the connection
constexpr size_t kTarnDataHeadBytes = 14;          // data body before the data bytes
constexpr size_t kTarnDataRequestBytes = 56;       // a whole data request frame
constexpr size_t kTarnParameterBlockBytes = 102;   // the constant block of the hello
// The most data bytes one data frame can carry.
constexpr uint32_t kTarnMaxDataBytes = kTarnMaxBodyBytes - kTarnDataHeadBytes;

// Command bytes. The peer-side meaning of 0x65, 0x69, 0x6d, 0x73 and 0x76 is not
// ours: the client answers (or ignores) them exactly as listed.
enum TarnCommand : uint8_t {
  TARN_HELLO = 0x64,
  TARN_NOTICE_65 = 0x65,          // answered with the 0x66 frame
  TARN_ANSWER_66 = 0x66,
  TARN_RANGE_LIST = 0x67,
  TARN_ECHO_69 = 0x69,            // answered with a 0x69 frame
  TARN_DATA_REQUEST = 0x6a,
  TARN_DATA = 0x6b,
  TARN_QUIET_6D = 0x6d,           // nothing to do
  TARN_REFUSAL = 0x71,
  TARN_REFUSAL_CLEARED = 0x72,
  TARN_ECHO_73 = 0x73,            // answered with a 0x73 frame
  TARN_QUIET_76 = 0x76,           // nothing to do
};

// What the hello names: the file by the task's peer blob and its length, and the
// client by its id.
struct TarnHello {
  std::string blob;          // the second blob of the resource-service reply
  uint64_t totalLength = 0;  // bytes of the file
  std::string clientId;      // the engine's client id (16 characters when configured)
  uint32_t peerValue = 0;    // the value the reply gives for this peer after its port
};

// The hello frame: 8 + 6 + 4 + blob + 8 + 1 + 4 + id + 4 + 13 + 102 + 4 + 1 bytes.
std::vector<uint8_t> tarn_hello_frame(const TarnHello& hello);
// The 18-byte answer to 0x65: 44 00 00 00 0a 00 00 00 66 01 00 00 00 00 ff ff ff ff.
std::vector<uint8_t> tarn_answer_66_frame();
// The 9-byte answer to 0x69: 44 00 00 00 01 00 00 00 69.
std::vector<uint8_t> tarn_answer_69_frame();
// The 9-byte answer to 0x73: magic (that of the received frame), u32 1, 0x73.
std::vector<uint8_t> tarn_answer_73_frame(uint32_t magic);
// The 56-byte request for count bytes from file offset `offset`, written into out.
void tarn_data_request_frame(uint64_t offset, uint64_t count, uint8_t out[kTarnDataRequestBytes]);
// The 102 bytes of the hello's parameter block.
const uint8_t* tarn_parameter_block();

// One byte range a peer holds: bytes [offset, offset + length).
struct TarnRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Reads a range-list body (command byte first) into ranges: the entries with a
// length, in list order. Reading stops cleanly at the first entry that the body
// ends inside or that announces more than 8 offset bytes; the entries before it
// count. Returns the number of ranges; -1 when the body is 5 bytes or fewer (no
// range list at all).
int tarn_parse_range_list(const uint8_t* body, size_t length, std::vector<TarnRange>* ranges);

// Bytes of piece `piece` in the file: [offset, offset + length). Piece 0 starts at
// 0 and lacks the first offset; piece i > 0 starts at i * pieceLength - firstOffset;
// the last piece ends at the end of the file. shape gives the geometry (bit count,
// piece length, last piece length, firstOffset; its totalLength covers the file
// plus firstOffset). Length 0 for a piece outside 0 .. bitCount - 1.
struct TarnPieceSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};
TarnPieceSpan tarn_piece_span(const PieceBitfield* shape, int32_t piece);
// The piece whose span holds file byte `offset`; -1 past the end of the file.
int32_t tarn_piece_at(const PieceBitfield* shape, uint64_t offset);
// Bytes of the file that shape describes (its totalLength less firstOffset).
uint64_t tarn_file_length(const PieceBitfield* shape);

// A new bitfield shaped like `shape` (bit count, piece length, total length, first
// offset) with the pieces whose whole span lies inside one of the ranges; a range
// at offset 0 whose length is the file length sets every piece. Release it with
// bitfield_free; null when memory runs out or shape has no pieces.
PieceBitfield* tarn_ranges_to_bitfield(const std::vector<TarnRange>& ranges, const PieceBitfield* shape);

// Receives the frames that TarnFrameReader finds. Each call returns false to stop
// the reader (it then reports kStopped and must not be fed again).
class TarnFrameListener {
 public:
  virtual ~TarnFrameListener() = default;
  // A whole command frame: its magic and its body (command byte first, length >= 1).
  virtual bool onTarnCommand(uint32_t magic, const uint8_t* body, uint32_t length) = 0;
  // The head of a data frame: file offset and data length (>= 1, fits the body).
  virtual bool onTarnDataHead(uint64_t offset, uint32_t length) = 0;
  // The next data bytes of the current data frame, in order; the slices of one
  // frame add up to the length its head announced.
  virtual bool onTarnDataBytes(const uint8_t* data, size_t length) = 0;
  // The current data frame's body has ended.
  virtual bool onTarnDataEnd() = 0;
};

// The framing of a received byte stream, fed with whatever the socket delivers.
// Command bodies are collected whole (in one reused area of at most 98304 bytes);
// data bytes are handed on in place, as they arrive. A frame whose body length is
// 0 carries no command and is skipped.
class TarnFrameReader {
 public:
  enum class MagicRule {
    kClient,  // 0x36 data, any other magic a command frame
    kRelay,   // 0x36 data, 0x44 and 0x46 command frames, any other magic an error
  };
  enum Status {
    kOk,
    kStopped,        // a listener call returned false
    kOversized,      // a header announced more than 98304 body bytes
    kBadMagic,       // a magic the rule does not accept
    kBadDataFrame,   // a data body shorter than its head, or a data length of 0 or past the body
  };

  TarnFrameReader(MagicRule rule, TarnFrameListener* listener) : rule(rule), listener(listener) {}

  // Consumes length bytes and returns kOk, or the reason it stopped; after a
  // status other than kOk the reader ignores whatever it is fed.
  Status feed(const uint8_t* data, size_t length);
  Status status() const { return current; }
  // True between frames (no header or body bytes collected).
  bool atFrameStart() const { return step == Step::kHeader && headerBytes == 0; }

 private:
  enum class Step { kHeader, kFirstBodyByte, kCommandBody, kDataHead, kDataBytes, kDataTail };

  // Reads the collected header and chooses the next step.
  Status startBody();
  Status startDataBytes();
  void endFrame() {
    step = Step::kHeader;
    headerBytes = 0;
    bodyBytes = 0;
  }
  Status stop(Status reason) { return current = reason; }

  MagicRule rule;
  TarnFrameListener* listener;
  Status current = kOk;
  Step step = Step::kHeader;
  uint8_t header[kTarnHeaderBytes] = {};
  size_t headerBytes = 0;
  uint32_t magic = 0;
  uint32_t bodyLength = 0;
  uint32_t bodyBytes = 0;  // body bytes of the current frame taken so far
  std::vector<uint8_t> body;  // command body area
  uint8_t dataHead[kTarnDataHeadBytes] = {};
  uint32_t dataLeft = 0;   // data bytes of the current frame still to come
};

}  // namespace nimbrel
