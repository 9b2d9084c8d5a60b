// The Tarn frame codec: every frame the client sends byte for byte, the framing of
// received bytes however they are cut, the range list with its unreadable entries,
// and the conversion of ranges into pieces with a first offset.
#include "engine/download/tarn_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/piece_bitfield.h"

namespace nimbrel {
namespace {

// Gives two lower-case digits per byte, high nibble first, so a frame mismatch fails as readable
// text. The expected strings have to be lower-case too.
std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// Takes two digits per step. The test i + 1 < size needs no subtraction, so an empty string yields
// no bytes instead of wrapping, and an odd last digit is dropped. std::stoi throws on a pair that
// starts with no hex digit.
std::vector<uint8_t> bytesOf(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(TarnFrames, HelloForASixteenCharacterIdAndATwentyByteBlob) {
  TarnHello hello;
  hello.blob = "0123456789abcdefghij";
  hello.totalLength = 0x0102030405060708ULL;
  hello.clientId = "ABCDEFGHIJKLMNOP";
  hello.peerValue = 0xdeadbeef;
  std::vector<uint8_t> frame = tarn_hello_frame(hello);
  // 8 header bytes plus the body, whose length goes out as b7000000, least significant byte first.
  ASSERT_EQ(frame.size(), 191u);  // a body of 183 bytes
  // After the header come 64, 00000000, 01 and the blob's length, 14000000 for 20 bytes. The blob
  // follows as plain characters, then the total length low byte first (0807060504030201). The
  // parameter block begins at 302a0000, which is 10800, and the peer value closes the frame as
  // efbeadde before one zero byte.
  EXPECT_EQ(hexOf(frame),
            "44000000b700000064000000000114000000303132333435363738396162636465666768696a08070605040302010110"
            "0000004142434445464748494a4b4c4d4e4f500d0000003139322e3136382e302e313033302a00000100008000000000"
            "000000000000000000000000000000000000000000000000000000000069000000ffffffff000000000000000000a086"
            "010000000000000000000000000000000000000000000040000000200000000000000000000000000000efbeadde00");
}

TEST(TarnFrames, HelloWithoutBlobStillCarriesItsLength) {
  TarnHello hello;
  hello.clientId = "ABCDEFGHIJKLMNOP";
  std::vector<uint8_t> frame = tarn_hello_frame(hello);
  // 20 bytes less than the frame above: only the blob's own bytes go away, not the field that
  // counts them.
  ASSERT_EQ(frame.size(), 171u);
  // Skips the 8-byte header and takes the first ten body bytes. The last four are the blob length,
  // 0 here.
  EXPECT_EQ(hexOf(std::vector<uint8_t>(frame.begin() + 8, frame.begin() + 18)), "64000000000100000000");
}

TEST(TarnFrames, FixedAnswersAndTheDataRequest) {
  EXPECT_EQ(hexOf(tarn_answer_66_frame()), "440000000a000000660100000000ffffffff");
  EXPECT_EQ(hexOf(tarn_answer_69_frame()), "440000000100000069");
  // This answer takes its magic as an argument, and only the first byte of the frame changes with
  // it.
  EXPECT_EQ(hexOf(tarn_answer_73_frame(0x44)), "440000000100000073");
  EXPECT_EQ(hexOf(tarn_answer_73_frame(0x46)), "460000000100000073");
  // The caller supplies the buffer, and it has to hold the whole frame: 8 header bytes and a body
  // of 0x30 = 48, so 56 in all. The offset is written low byte first. 16384 (0x4000) then appears
  // twice, first over eight bytes and then over four.
  std::vector<uint8_t> request(kTarnDataRequestBytes);
  tarn_data_request_frame(0x1122334455667788ULL, 16384, request.data());
  EXPECT_EQ(hexOf(request),
            "44000000300000006a0188776655443322110040000000000000004000000500000000000000000000000000000000000000"
            "000000000000");
}

TEST(TarnFrames, ParameterBlockHasOnlyItsListedBytes) {
  const uint8_t* block = tarn_parameter_block();
  // Starts from all zeros and compares the whole block at the end, so a stray byte between the
  // listed values fails as surely as a wrong value.
  std::vector<uint8_t> expected(kTarnParameterBlockBytes, 0);
  // Writes four bytes, low byte first, at any position. Several values sit at unaligned places
  // such as 41 and 83, which is why they are stored byte by byte.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) expected[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 10800);
  put(4, 0x80000001u);
  put(41, 105);
  put(45, 0xffffffffu);
  put(58, 100000);
  put(83, 64);
  put(87, 32);
  EXPECT_EQ(std::vector<uint8_t>(block, block + kTarnParameterBlockBytes), expected);
}

struct RangeListCase {
  const char* name;
  const char* body;  // hex, command byte first
  // The expected return value: the number of ranges read, or -1 when the body is too short to be a
  // list. 0 is a readable list that yields nothing.
  int result;
  std::vector<TarnRange> ranges;
};

TEST(TarnRangeList, Entries) {
  // A body is the command byte, one more byte and a four-byte count, low byte first; entries
  // follow. An entry's first byte gives the number of offset bytes in its low nibble and of length
  // bytes in its high nibble. So 44 00000000 00a00f00 is offset 0 and length 0x0fa000. High
  // nibbles 9 and 15 bring no length bytes, and an entry without a length is skipped but still has
  // its offset bytes consumed, so that the next entry is read from the right place.
  const RangeListCase cases[] = {
      {"one entry 0x44 of the whole length", "670001000000" "44" "00000000" "00a00f00", 1, {{0, 0x0fa000}}},
      {"0x02: two offset bytes, no length: skipped", "670001000000" "02" "3412", 0, {}},
      {"0x92: two offset bytes, no length bytes", "670002000000" "92" "3412" "11" "05" "07", 1, {{5, 7}}},
      {"high nibble 15 reads no length bytes", "670002000000" "f1" "09" "11" "01" "02", 1, {{1, 2}}},
      {"offset without bytes is 0", "670001000000" "10" "ff", 1, {{0, 255}}},
      {"eight offset and seven length bytes", "670001000000" "78" "0102030405060708" "11121314151617", 1,
       {{0x0807060504030201ULL, 0x17161514131211ULL}}},
      {"nine offset bytes end the list; earlier entries count", "670003000000" "11" "0a" "14" "19" "000102030405060708"
       "1111" "11" "0a",
       1, {{10, 20}}},
      {"the body ends inside an entry", "670002000000" "11" "0a" "14" "22" "0100", 1, {{10, 20}}},
      {"fewer entries than announced", "67000a000000" "11" "0a" "14", 1, {{10, 20}}},
      {"an announced count of 0", "670000000000" "11" "0a" "14", 0, {}},
      {"six bytes and nothing else", "670001000000", 0, {}},
      {"five bytes are no list", "6700010000", -1, {}},
      {"just the command", "67", -1, {}},
  };
  for (const RangeListCase& c : cases) {
    std::vector<uint8_t> body = bytesOf(c.body);
    std::vector<TarnRange> ranges;
    EXPECT_EQ(tarn_parse_range_list(body.data(), body.size(), &ranges), c.result) << c.name;
    // Has to stop the test on a mismatch, because the loop below indexes c.ranges by the size of
    // the parsed list.
    ASSERT_EQ(ranges.size(), c.ranges.size()) << c.name;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].offset, c.ranges[i].offset) << c.name;
      EXPECT_EQ(ranges[i].length, c.ranges[i].length) << c.name;
    }
  }
}

// A task's bitfield shape: a file of fileLength bytes in 16 KiB pieces whose piece 0
// lacks firstOffset bytes.
PieceBitfield* shapeOf(uint64_t fileLength, int32_t firstOffset) {
  // The shape's total counts the bytes piece 0 lacks, so it exceeds the file length by
  // firstOffset. For 100000 and 1000 that is 101000, and rounding up gives (101000 + 16383) /
  // 16384 = 7 pieces. The caller frees the result with bitfield_free.
  int64_t covered = static_cast<int64_t>(fileLength) + firstOffset;
  auto count = static_cast<int32_t>((covered + 16383) / 16384);
  PieceBitfield* shape = bitfield_create(count, 16384, covered);
  shape->firstOffset = firstOffset;
  return shape;
}

TEST(TarnPieces, SpansAndRequestsWithAFirstOffset) {
  struct Case {
    uint64_t file;
    int32_t firstOffset;
    int32_t piece;
    uint64_t offset, length;
  };
  // A piece starts in the file at piece * 16384 - firstOffset, except piece 0, which starts at 0
  // and is shorter instead. With a first offset of 1000, piece 6 starts at 98304 - 1000 = 97304
  // and has 100000 - 97304 = 2696 bytes left. An index outside the pieces gives an empty span.
  const Case cases[] = {
      {100000, 0, 0, 0, 16384},
      {100000, 0, 1, 16384, 16384},
      {100000, 0, 6, 98304, 1696},          // the last piece stops at the end of the file
      {100000, 1000, 0, 0, 15384},          // piece 0 lacks the first offset
      {100000, 1000, 1, 15384, 16384},
      {100000, 1000, 6, 97304, 2696},
      {5000, 1000, 0, 0, 5000},             // one piece: the file itself
      {5000, 0, 0, 0, 5000},
      {16384 * 3, 0, 2, 32768, 16384},
      {100000, 0, 7, 0, 0},                 // past the pieces
      {100000, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    PieceBitfield* shape = shapeOf(c.file, c.firstOffset);
    TarnPieceSpan span = tarn_piece_span(shape, c.piece);
    EXPECT_EQ(span.offset, c.offset) << c.file << "/" << c.firstOffset << " piece " << c.piece;
    EXPECT_EQ(span.length, c.length) << c.file << "/" << c.firstOffset << " piece " << c.piece;
    // The first and the last byte of a span both have to map back to its piece. Empty spans are
    // left out: they hold no byte, and 0 + 0 - 1 would wrap.
    if (span.length > 0) {
      EXPECT_EQ(tarn_piece_at(shape, span.offset), c.piece);
      EXPECT_EQ(tarn_piece_at(shape, span.offset + span.length - 1), c.piece);
    }
    EXPECT_EQ(tarn_file_length(shape), c.file);
    // The file length is the offset just past the last byte, so it belongs to no piece.
    EXPECT_EQ(tarn_piece_at(shape, c.file), -1);
    bitfield_free(shape);
  }
}

// Piece 0 is the leftmost character. Any result of bitfield_get other than 1 shows as 0.
std::string bitsOf(const PieceBitfield* pieces) {
  std::string text;
  for (int32_t i = 0; i < pieces->bitCount; ++i) text.push_back(bitfield_get(pieces, i) == 1 ? '1' : '0');
  return text;
}

TEST(TarnPieces, RangesSetTheWholePiecesTheyCover) {
  struct Case {
    const char* name;
    uint64_t file;
    int32_t firstOffset;
    std::vector<TarnRange> ranges;
    const char* bits;
  };
  const uint64_t kFile = 100000;  // 7 pieces, the last one of 1696 bytes
  // A piece is set only if a range covers all its bytes within the file. 16384 + 32767 ends at
  // 49151, one byte before piece 2 ends, so only piece 1 counts. The last piece needs just its
  // 1696 bytes. 16384 + UINT64_MAX would wrap to 16383, before its own start, yet has to count as
  // reaching the end. With a first offset of 1000, piece 2 starts at 32768 - 1000 = 31768.
  const Case cases[] = {
      {"offset 0 and the whole length", kFile, 0, {{0, kFile}}, "1111111"},
      {"the whole length even with a first offset", kFile, 1000, {{0, kFile}}, "1111111"},
      {"pieces 1 and 2 exactly", kFile, 0, {{16384, 32768}}, "0110000"},
      {"a byte short of piece 2", kFile, 0, {{16384, 32767}}, "0100000"},
      {"a byte late for piece 1", kFile, 0, {{16385, 40000}}, "0010000"},
      {"the tail reaches the end of the file", kFile, 0, {{98304, 1696}}, "0000001"},
      {"past the end counts up to the end", kFile, 0, {{81920, 1ULL << 40}}, "0000011"},
      {"an offset and length that overflow", kFile, 0, {{16384, UINT64_MAX}}, "0111111"},
      {"beyond the file", kFile, 0, {{kFile, 5000}}, "0000000"},
      {"shifted by a first offset", kFile, 1000, {{0, 15384}, {31768, 16384}}, "1010000"},
      {"two ranges", kFile, 0, {{0, 16384}, {65536, 16384}}, "1000100"},
      {"inside one piece sets nothing", kFile, 0, {{100, 16000}}, "0000000"},
  };
  for (const Case& c : cases) {
    PieceBitfield* shape = shapeOf(c.file, c.firstOffset);
    PieceBitfield* pieces = tarn_ranges_to_bitfield(c.ranges, shape);
    ASSERT_NE(pieces, nullptr) << c.name;
    EXPECT_EQ(bitsOf(pieces), c.bits) << c.name;
    // The result carries the shape's first offset and total length, so a piece index means the
    // same bytes in both. It is a separate bitfield that the caller frees.
    EXPECT_EQ(pieces->firstOffset, shape->firstOffset) << c.name;
    EXPECT_EQ(pieces->totalLength, shape->totalLength) << c.name;
    bitfield_free(pieces);
    bitfield_free(shape);
  }
}

TEST(TarnPieces, ManyRangesOverALargeFileStayCheap) {
  PieceBitfield* shape = shapeOf(1ULL << 32, 0);  // 262144 pieces
  // Each range covers 262143 pieces, so setting them range by range would take over ten billion
  // steps. No time is asserted; such a cost would show as a very long run. The ranges start at
  // byte 1, which leaves piece 0 unset, and end at exactly 2^32, which completes the last piece.
  std::vector<TarnRange> ranges(40000, TarnRange{1, (1ULL << 32) - 1});
  PieceBitfield* pieces = tarn_ranges_to_bitfield(ranges, shape);
  ASSERT_NE(pieces, nullptr);
  EXPECT_EQ(bitfield_get(pieces, 0), 0);
  EXPECT_EQ(bitfield_get(pieces, 1), 1);
  EXPECT_EQ(bitfield_get(pieces, 262143), 1);
  bitfield_free(pieces);
  bitfield_free(shape);
}

// Records what the reader hands on.
class Recorder : public TarnFrameListener {
 public:
  bool onTarnCommand(uint32_t magic, const uint8_t* body, uint32_t length) override {
    events.push_back("command " + std::to_string(magic) + " " + hexOf(std::vector<uint8_t>(body, body + length)));
    // Returning false tells the reader to stop. The event is recorded first, so the command that
    // caused the stop still shows in the list.
    return !stopOnCommand;
  }
  bool onTarnDataHead(uint64_t offset, uint32_t length) override {
    events.push_back("data " + std::to_string(offset) + " " + std::to_string(length));
    // Clears what an earlier data frame left, so the end event holds this frame's bytes alone.
    data.clear();
    return true;
  }
  bool onTarnDataBytes(const uint8_t* bytes, size_t length) override {
    // Adds no event, because the number of calls depends on how the input was cut. The bytes are
    // only gathered here and reported once by onTarnDataEnd, which lets one expected list serve
    // every slice size.
    data.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  bool onTarnDataEnd() override {
    events.push_back("end " + data);
    return true;
  }
  std::vector<std::string> events;
  std::string data;
  bool stopOnCommand = false;
};

// Takes the body as hex and derives the length field from it, so the header always matches the
// body. A case that needs a false length writes its header by hand.
std::string frameHex(uint32_t magic, const std::string& bodyHex) {
  std::vector<uint8_t> header(8);
  uint32_t length = static_cast<uint32_t>(bodyHex.size() / 2);
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<uint8_t>(magic >> (8 * i));
    header[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  return hexOf(header) + bodyHex;
}

// A data body: command, a spare byte, offset, length, then the data.
std::string dataBody(uint8_t command, uint64_t offset, const std::string& text, const std::string& tail = "") {
  // The head is 1 + 1 + 8 + 4 = 14 bytes. Its length field counts text alone: tail, which is
  // already hex while text is raw, lies in the body beyond the announced data.
  std::vector<uint8_t> head{command, 0};
  for (int i = 0; i < 8; ++i) head.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>(text.size() >> (8 * i)));
  return hexOf(head) + hexOf(std::vector<uint8_t>(text.begin(), text.end())) + tail;
}

TEST(TarnFrameReader, FramesArriveWholeOrByteByByte) {
  // The same command byte can be data or a command: 0x67 is data under magic 0x36 but an ordinary
  // command under 0x44, while 0x6b is data under 0x44 as well. The two tail bytes eeee and the
  // frame with an empty body leave no event. The client rule passes on magic 0x99, shown as 153 in
  // decimal.
  std::string stream = frameHex(0x44, "65") + frameHex(0x36, dataBody(0x67, 7, "abc")) +
                       frameHex(0x44, dataBody(0x6b, 9, "xy", "eeee")) + frameHex(0x44, "") +
                       frameHex(0x99, "7300") + frameHex(0x44, "670001000000110a14");
  std::vector<uint8_t> bytes = bytesOf(stream);
  const std::vector<std::string> expected = {
      "command 68 65",   "data 7 3",          "end abc", "data 9 2", "end xy", "command 153 7300",
      "command 68 670001000000110a14"};
  // Slices of 1 and 5 cut inside the 8-byte header, and 9 runs one byte past it, so the cuts fall
  // at shifting places in heads and data.
  for (size_t slice : {bytes.size(), size_t{1}, size_t{5}, size_t{9}}) {
    Recorder recorder;
    TarnFrameReader reader(TarnFrameReader::MagicRule::kClient, &recorder);
    for (size_t at = 0; at < bytes.size(); at += slice)
      ASSERT_EQ(reader.feed(bytes.data() + at, std::min(slice, bytes.size() - at)), TarnFrameReader::kOk);
    EXPECT_EQ(recorder.events, expected) << "slices of " << slice;
    // No half-read frame may remain after the last byte.
    EXPECT_TRUE(reader.atFrameStart());
  }
}

TEST(TarnFrameReader, RefusesWhatCannotBeFramed) {
  struct Case {
    const char* name;
    TarnFrameReader::MagicRule rule;
    std::string stream;
    TarnFrameReader::Status status;
  };
  // 98304 (0x18000) is the largest body accepted. One byte more is refused from the header alone,
  // whereas the permitted header returns kOk with its body still to come. The case of data past
  // its body keeps 16 bytes, the 14-byte head and two of four data bytes: the frame length is
  // right, but the data length does not fit in it.
  const Case cases[] = {
      {"98305 body bytes announced", TarnFrameReader::MagicRule::kClient, "4400000001800100", TarnFrameReader::kOversized},
      {"98304 body bytes announced", TarnFrameReader::MagicRule::kClient, "4400000000800100", TarnFrameReader::kOk},
      {"relay: magic 0x99", TarnFrameReader::MagicRule::kRelay, frameHex(0x99, "65"), TarnFrameReader::kBadMagic},
      {"relay: magic 0x46 is a command", TarnFrameReader::MagicRule::kRelay, frameHex(0x46, "65"), TarnFrameReader::kOk},
      {"data length 0", TarnFrameReader::MagicRule::kClient, frameHex(0x36, dataBody(0x6b, 0, "")),
       TarnFrameReader::kBadDataFrame},
      {"data past its body", TarnFrameReader::MagicRule::kClient,
       frameHex(0x36, dataBody(0x6b, 0, "abcd").substr(0, 2 * 16)), TarnFrameReader::kBadDataFrame},
      {"a data body shorter than its head", TarnFrameReader::MagicRule::kClient, frameHex(0x36, "6b00"),
       TarnFrameReader::kBadDataFrame},
      {"a 0x6b body shorter than its head", TarnFrameReader::MagicRule::kClient, frameHex(0x44, "6b0001"),
       TarnFrameReader::kBadDataFrame},
      {"a stopped listener", TarnFrameReader::MagicRule::kClient, frameHex(0x44, "71") + frameHex(0x44, "65"),
       TarnFrameReader::kStopped},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    recorder.stopOnCommand = c.status == TarnFrameReader::kStopped;
    TarnFrameReader reader(c.rule, &recorder);
    std::vector<uint8_t> bytes = bytesOf(c.stream);
    EXPECT_EQ(reader.feed(bytes.data(), bytes.size()), c.status) << c.name;
    if (c.status == TarnFrameReader::kStopped) {
      // Both frames arrive in one feed, so a single event proves that the second was not handed on
      // after the refusal.
      EXPECT_EQ(recorder.events.size(), 1u) << c.name;
    }
    // Nothing more is handled once the reader has stopped.
    if (c.status != TarnFrameReader::kOk) {
      std::vector<uint8_t> more = bytesOf(frameHex(0x44, "65"));
      size_t before = recorder.events.size();
      // The first failure sticks: a later feed returns the same status again, even for a
      // well-formed frame.
      EXPECT_EQ(reader.feed(more.data(), more.size()), c.status) << c.name;
      EXPECT_EQ(recorder.events.size(), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbrel
