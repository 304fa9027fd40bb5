/*
 * Checks line splitting, lossy UTF-8 decoding and argument matching in memory, without starting a
 * process. The reader tests feed byte chunks to an OutputReader and compare the lines its callback
 * delivers with the expected ones, mostly through one helper that also signals the end of input.
 * The remaining tests call free functions directly and compare their results.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/channel/Arguments.h"
#include "app/channel/OutputReader.h"
#include "app/channel/Utf8.h"

namespace mistvane::channel {
namespace {

// Every line must carry the id given to the constructor, here 7. The callback appends to a local
// vector by reference, which works because the reader never outlives this call.
std::vector<std::string> read(const std::vector<std::string>& chunks, bool end = true) {
    std::vector<std::string> lines;
    OutputReader reader(7, [&](ChildId child, std::string line) {
        EXPECT_EQ(child, 7u);
        lines.push_back(std::move(line));
    });
    for (const auto& chunk : chunks) {
        reader.feed(chunk);
    }
    if (end) {
        reader.end();
    }
    return lines;
}

struct ChunkCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

TEST(OutputReader, SplitsChunksIntoFilteredLines) {
    const std::vector<ChunkCase> cases = {
        {"several lines in one chunk",
         {"0待機中\n1仮想カメラ使用中\nquit\n"},
         {"0待機中", "1仮想カメラ使用中", "quit"}},
        {"line split over two chunks", {"1仮想カ", "メラ使用中\n"}, {"1仮想カメラ使用中"}},
        {"split inside a character", {"0\xE5\xBE", "\x85\xE6\xA9\x9F中\n"}, {"0待機中"}},
        {"line feed alone in its chunk", {"0a", "\n", "1b", "\n"}, {"0a", "1b"}},
        {"no final line feed", {"0done\n1rest"}, {"0done"}},
        {"flag only", {"0\n1\n"}, {"0", "1"}},
        {"only quit and flags pass", {"Quit\nQUIT\nquit \nhello\n\n 0x\n2x\nquit\n"}, {"quit"}},
        {"invalid UTF-8 replaced", {"0\xFF\xFEok\n"}, {"0\xEF\xBF\xBD\xEF\xBF\xBDok"}},
        {"carriage return kept", {"0a\r\n"}, {"0a\r"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.chunks), c.lines) << c.name;
    }
}

TEST(OutputReader, DropsOverlongLineButKeepsTheNext) {
    // With its flag this line is one byte over the limit. Its line feed arrives in a later chunk,
    // so the reader must keep discarding until then.
    const std::string longLine = "1" + std::string(OutputReader::kMaxLine, 'x');
    // Split over many chunks so the limit is crossed between chunks.
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < longLine.size(); i += 1000) {
        chunks.push_back(longLine.substr(i, 1000));
    }
    chunks.push_back("\n0after\n");
    EXPECT_EQ(read(chunks), std::vector<std::string>{"0after"});

    // Exactly kMaxLine bytes pass: the limit counts the flag but not the line feed.
    const std::string longest = "1" + std::string(OutputReader::kMaxLine - 1, 'x');
    EXPECT_EQ(read({longest + "\n"}), std::vector<std::string>{longest});
}

TEST(OutputReader, RestDroppedAtEndDoesNotJoinLaterBytes) {
    std::vector<std::string> lines;
    OutputReader reader(1, [&](ChildId, std::string line) { lines.push_back(line); });
    reader.feed("0stale");
    reader.end();
    // If end() kept the unfinished bytes, this would come out as "0stale1fresh".
    reader.feed("1fresh\n");
    EXPECT_EQ(lines, std::vector<std::string>{"1fresh"});
}

TEST(Utf8, ReplacesEachMaximalInvalidSequence) {
    const std::string r = "\xEF\xBF\xBD";
    // A sequence that could still have become valid counts as one error, so F1 80 80 gives one
    // replacement. In E0 80 AF the second byte can never follow E0, so each of the three bytes is
    // replaced separately.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"待機中", "待機中"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte sequence
        {"\xFF", r},
        {"a\x80"
         "b",
         "a" + r + "b"},  // lone continuation byte
        {"\xE5\xBE", r},  // truncated at the end
        {"\xE5\xBE"
         "a",
         r + "a"},                            // truncated before ASCII
        {"\xC0\xAF", r + r},                  // overlong form
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF1\x80\x80", r},                  // truncated four-byte sequence
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(decodeUtf8Lossy(in), out) << testing::PrintToString(in);
    }
}

TEST(Arguments, WholeArgumentMatchAndVideoVectors) {
    using V = std::vector<std::string>;
    EXPECT_TRUE(hasArgument(V{"-x", "--video"}, kVideoFlag));
    EXPECT_FALSE(hasArgument(V{"--video=1", "--videos", "-video", "video"}, kVideoFlag));
    EXPECT_FALSE(hasArgument(V{}, kVideoFlag));

    // The vectors are compared in order, so --preview must come before --sample-camera.
    EXPECT_EQ(videoArguments(false, false), (V{"--video"}));
    EXPECT_EQ(videoArguments(true, false), (V{"--video", "--preview"}));
    EXPECT_EQ(videoArguments(false, true), (V{"--video", "--sample-camera"}));
    EXPECT_EQ(videoArguments(true, true), (V{"--video", "--preview", "--sample-camera"}));
}

}  // namespace
}  // namespace mistvane::channel
