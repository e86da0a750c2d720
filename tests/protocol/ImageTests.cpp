// Image-side tests: descrambler, block reader, upload plans.
#include "Common/Update/protocol/Protocol.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace orva::protocol;

namespace {

using Bytes = std::vector<uint8_t>;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Bytes Pattern(size_t n, uint32_t seed = 11) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

// An anonymous file holding `content`, positioned at its start.
File StreamOf(const Bytes& content) {
    File f(std::tmpfile());
    if (f && !content.empty()) {
        std::fwrite(content.data(), 1, content.size(), f.get());
    }
    if (f) {
        std::rewind(f.get());
    }
    return f;
}

}  // namespace

// ---- Descrambler ------------------------------------------------------------

TEST(Descrambler, KeystreamFromTheSeed) {
    // Descrambling zeros yields bits 17..10 of the register, one step per byte.
    Descrambler d;
    EXPECT_EQ(d.state(), 0x6C3A91E5u);
    const Bytes expected = {0xA4, 0x0F, 0x5A, 0x2D, 0x96, 0x96, 0x4B, 0x25};
    Bytes out;
    for (size_t i = 0; i < expected.size(); ++i) {
        out.push_back(d.DescrambleByte(0x00));
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(d.state(), 0xA3393C59u);
    d.reset();
    EXPECT_EQ(d.state(), Descrambler::kSeed);
}

TEST(Descrambler, StepsOncePerByteAcrossCalls) {
    const Bytes plain = Pattern(600);

    Bytes whole = plain;
    Descrambler one;
    one.DescrambleBlock(whole.data(), whole.size());

    // The same bytes in uneven pieces, by block and by byte: the register runs on.
    Bytes pieces = plain;
    Descrambler many;
    many.DescrambleBlock(pieces.data(), 256);
    pieces[256] = many.DescrambleByte(pieces[256]);
    many.DescrambleBlock(pieces.data() + 257, 43);
    many.DescrambleBlock(pieces.data() + 300, 300);
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(many.state(), one.state());

    // Scrambling and descrambling are the same function from the seed.
    EXPECT_NE(whole, plain);
    Descrambler back;
    back.DescrambleBlock(whole.data(), whole.size());
    EXPECT_EQ(whole, plain);
}

// ---- Block reader -------------------------------------------------------------

TEST(ImageBlockReader, EndOfFileOnlyFromAShortRead) {
    struct Step {
        size_t bytesRead;
        bool atEnd;
    };
    struct Case {
        size_t size;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {0, {{0, true}}},
        {300, {{256, false}, {44, true}}},
        {512, {{256, false}, {256, false}, {0, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes content = Pattern(c.size);
        File f = StreamOf(content);
        ASSERT_TRUE(f);
        size_t offset = 0;
        for (const auto& step : c.steps) {
            uint8_t block[kStandardBlockSize];
            std::fill(std::begin(block), std::end(block), 0x00);
            const BlockRead r = ReadImageBlock(f.get(), block, sizeof block);
            ASSERT_EQ(r.status, BlockStatus::Ok);
            EXPECT_EQ(r.bytesRead, step.bytesRead);
            EXPECT_EQ(r.atEnd, step.atEnd);
            for (size_t i = 0; i < sizeof block; ++i) {
                const uint8_t want = i < r.bytesRead ? content[offset + i] : 0xFF;
                ASSERT_EQ(block[i], want) << "byte " << i;
            }
            offset += r.bytesRead;
        }
    }
}

TEST(ImageBlockReader, FailedReadIsAnErrorNotAnEnd) {
    uint8_t block[kStandardBlockSize];

    // A stream on a directory: the read fails with an error.
    File dir(std::fopen(testing::TempDir().c_str(), "rb"));
    ASSERT_TRUE(dir);
    BlockRead r = ReadImageBlock(dir.get(), block, sizeof block);
    EXPECT_EQ(r.status, BlockStatus::ReadError);
    EXPECT_EQ(block[0], 0xFF);
    EXPECT_EQ(block[sizeof block - 1], 0xFF);

    // A write-only stream.
    std::string path = testing::TempDir() + "orva-block-XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    File wo(fdopen(fd, "w"));
    ASSERT_TRUE(wo);
    r = ReadImageBlock(wo.get(), block, sizeof block);
    EXPECT_EQ(r.status, BlockStatus::ReadError);
    unlink(path.c_str());

    EXPECT_EQ(ReadImageBlock(nullptr, block, sizeof block).status, BlockStatus::ReadError);

    StandardUploadPlan plan;
    plan.blocks = 1234;
    EXPECT_EQ(PlanStandardUpload(dir.get(), &plan), BlockStatus::ReadError);
    EXPECT_EQ(plan.blocks, 1234u);
    uint32_t tl8 = 77;
    EXPECT_EQ(CountTl8Blocks(dir.get(), &tl8), BlockStatus::ReadError);
    EXPECT_EQ(tl8, 77u);
}

TEST(ImageBlockReader, AFileCutShortAfterItWasOpenedIsAReadError) {
    // Length when opened, length when read: only a file that shrank fails, at
    // the read that meets its new end. The files are longer than a stdio
    // buffer, which may hold the first bytes from before the cut.
    const struct {
        size_t opened;
        size_t now;
        int failingRead;  // -1: none, the stream ends as usual
    } cases[] = {
        {10000, 10000, -1},
        {10000, 5000, 19},   // 19 whole blocks, then 136 bytes and the end
        {10000, 7680, 30},   // on a block boundary: the next read finds nothing
        {10000, 12000, -1},  // grown: read on, as before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        std::string path = testing::TempDir() + "orva-cut-XXXXXX";
        const int fd = mkstemp(path.data());
        ASSERT_GE(fd, 0);
        const Bytes before = Pattern(c.opened);
        ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
        File f(std::fopen(path.c_str(), "rb"));
        ASSERT_TRUE(f);
        const int64_t size = MeasureImage(f.get());
        EXPECT_EQ(size, static_cast<int64_t>(c.opened));
        // Another program rewrites the file once it has been opened.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        const Bytes after = Pattern(c.now);
        ASSERT_EQ(pwrite(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
        close(fd);
        unlink(path.c_str());

        int failing = -1;
        for (int read = 0; read < 100; ++read) {
            uint8_t block[kStandardBlockSize];
            const BlockRead r = ReadImageBlockOfSize(f.get(), block, sizeof block, size);
            if (r.status == BlockStatus::ReadError) {
                failing = read;
                break;
            }
            if (r.atEnd) break;
        }
        EXPECT_EQ(failing, c.failingRead);
    }
}

// ---- Upload plans -------------------------------------------------------------

TEST(UploadPlan, StandardBlocksAndChecksumSteps) {
    struct Case {
        size_t size;
        uint32_t blocks;
        uint32_t steps;
    };
    const std::vector<Case> cases = {
        {0, 1, 958},      {300, 2, 956},    {512, 3, 954},    {1000, 4, 952},   {65500, 256, 448},
        {122624, 480, 0}, {122623, 479, 2}, {122880, 480, 0}, {130000, 480, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        File f = StreamOf(Pattern(c.size));
        ASSERT_TRUE(f);
        StandardUploadPlan plan;
        ASSERT_EQ(PlanStandardUpload(f.get(), &plan), BlockStatus::Ok);
        EXPECT_EQ(plan.blocks, c.blocks);
        EXPECT_EQ(plan.checksumSteps, c.steps);
        EXPECT_EQ(plan.checksumSteps, 960 - 2 * plan.blocks);
        EXPECT_EQ(StandardChecksumFillSteps(plan.blocks * 256), c.steps);
    }
}

TEST(UploadPlan, BytesPastTheImageAreaDoNotCount) {
    const Bytes image = Pattern(130000);
    File whole = StreamOf(image);
    File area = StreamOf(Bytes(image.begin(), image.begin() + 122880));
    Bytes changedTail = image;
    changedTail[122880] ^= 0xFF;
    File tail = StreamOf(changedTail);
    Bytes changedInside = image;
    changedInside[122879] ^= 0x01;
    File inside = StreamOf(changedInside);

    StandardUploadPlan a, b, c, d;
    ASSERT_EQ(PlanStandardUpload(whole.get(), &a), BlockStatus::Ok);
    ASSERT_EQ(PlanStandardUpload(area.get(), &b), BlockStatus::Ok);
    ASSERT_EQ(PlanStandardUpload(tail.get(), &c), BlockStatus::Ok);
    ASSERT_EQ(PlanStandardUpload(inside.get(), &d), BlockStatus::Ok);
    EXPECT_EQ(a.checksum, b.checksum);
    EXPECT_EQ(a.checksum, c.checksum);
    EXPECT_NE(a.checksum, d.checksum);
}

TEST(UploadPlan, Tl8BlockCount) {
    struct Case {
        size_t size;
        uint32_t blocks;
    };
    const std::vector<Case> cases = {
        {0, 1},
        {128, 3},  // two full blocks, then one of fill
        {130, 3},
        {0x70000 - 64, 7168},  // last block of fill at 0x6FFC0
        {0x70000, 7169},       // block of fill at 0x70000 is still written
        {0x70000 + 1, 7169},
        {0x80000, 7169},  // nothing after 0x70000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        File f = StreamOf(Bytes(c.size, 0x5A));
        ASSERT_TRUE(f);
        uint32_t blocks = 0;
        ASSERT_EQ(CountTl8Blocks(f.get(), &blocks), BlockStatus::Ok);
        EXPECT_EQ(blocks, c.blocks);
    }
}
