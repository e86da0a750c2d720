// orva-image run as a process. The expected figures are computed here from the
// image layout directly, without the protocol library.
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

Bytes ReadBytes(const fs::path& p)
{
    const std::string s = Slurp(p);
    return Bytes(s.begin(), s.end());
}

void WriteBytes(const fs::path& p, const Bytes& b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes Pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<uint8_t>(seed >> 24);
    }
    return b;
}

class OrvaImage : public testing::Test {
protected:
    void SetUp() override { fs::create_directory(dir_ / "work"); }

    // The files a test made in its work folder.
    std::vector<std::string> WorkFiles() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "work")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path Work(const std::string& name) const { return dir_ / "work" / name; }

    Outcome Run(const std::vector<std::string>& args)
    {
        const fs::path outPath = dir_ / "stdout";
        const fs::path errPath = dir_ / "stderr";
        std::vector<std::string> all = {ORVA_IMAGE_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        Outcome o;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << ORVA_IMAGE_PATH;
            return o;
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        o.out = Slurp(outPath);
        o.err = Slurp(errPath);
        return o;
    }

    orva::test::TempFolder folder_{"orva-image-test"};
    fs::path dir_ = folder_.path();
};

// What a standard upload sends for a stored image, worked out from the layout:
// 256-byte blocks; the loop ends after the first block that the file cannot fill
// (a file of exact blocks gets one more block of pure fill) or after 480 blocks;
// every byte sent is descrambled; then 256 bytes of plain 0xFF are folded per
// 128 addresses up to 0x1E000; the register is finished with sixteen 0 bits.
struct Expected {
    uint32_t blocks;
    uint32_t steps;
    uint32_t checksum;
};

Expected Reference(const Bytes& file)
{
    Expected e{};
    e.blocks = static_cast<uint32_t>(std::min<size_t>(file.size() / 256 + 1, 480));
    e.steps = (0x1E000 - e.blocks * 256) / 128;

    Bytes sent(e.blocks * 256, 0xFF);
    std::copy_n(file.begin(), std::min(file.size(), sent.size()), sent.begin());
    uint32_t lfsr = 0x6C3A91E5u;
    for (auto& b : sent) {
        b = static_cast<uint8_t>(b ^ ((lfsr >> 10) & 0xFF));
        lfsr = (lfsr & 1) ? (lfsr >> 1) ^ 0xB6257719u : lfsr >> 1;
    }

    Bytes fed;
    for (size_t i = 0; i < sent.size(); i += 4) {
        fed.insert(fed.end(), {sent[i + 3], sent[i + 2], sent[i + 1], sent[i]});
    }
    fed.insert(fed.end(), size_t{e.steps} * 256, 0xFF);
    fed.insert(fed.end(), 2, 0x00);  // finishing: sixteen 0 bits

    uint32_t reg = 0;
    for (uint8_t byte : fed) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool carry = (reg >> 15) & 1;
            reg = (reg << 1) | ((byte >> bit) & 1u);
            if (carry) {
                reg ^= 0x1021;
            }
        }
    }
    e.checksum = reg;
    return e;
}

std::string Hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

} // namespace

TEST_F(OrvaImage, InfoOfStandardImages)
{
    struct Case {
        size_t size;
        uint32_t blocks;
        uint32_t steps;
        uint32_t tl8Blocks;
    };
    const std::vector<Case> cases = {
        {0, 1, 958, 1},         {300, 2, 956, 5},         {512, 3, 954, 9},
        {65500, 256, 448, 1024}, {122880, 480, 0, 1921},   {130000, 480, 0, 2032},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes image = Pattern(c.size, static_cast<uint32_t>(c.size) + 1);
        const fs::path path = Work("image.bvu");
        WriteBytes(path, image);
        const Expected e = Reference(image);
        ASSERT_EQ(e.blocks, c.blocks);
        ASSERT_EQ(e.steps, c.steps);

        const Outcome o = Run({"info", path.string(), "--tl8"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        std::ostringstream want;
        want << "size: " << c.size << "\n"
             << "blocks: " << c.blocks << "\n"
             << "checksum steps: " << c.steps << "\n"
             << "checksum: " << Hex32(e.checksum) << "\n"
             << "tl8 blocks: " << c.tl8Blocks << "\n";
        EXPECT_EQ(o.out, want.str());
    }
}

TEST_F(OrvaImage, InfoWithoutTl8LeavesOutTheTl8Count)
{
    const Bytes image = Pattern(1000, 5);
    WriteBytes(Work("a.bvu"), image);
    const Outcome o = Run({"info", Work("a.bvu").string()});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "size: 1000\nblocks: 4\nchecksum steps: 952\nchecksum: " +
                         Hex32(Reference(image).checksum) + "\n");
}

TEST_F(OrvaImage, ScrambleAndDescrambleAreInverse)
{
    const Bytes plain = Pattern(5000, 9);
    WriteBytes(Work("plain.bin"), plain);

    Outcome o = Run({"scramble", Work("plain.bin").string(), Work("stored.bvu").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const Bytes stored = ReadBytes(Work("stored.bvu"));
    ASSERT_EQ(stored.size(), plain.size());
    // Stored form: each byte XOR bits 17..10 of the register, stepped once per byte from the seed.
    uint32_t lfsr = 0x6C3A91E5u;
    for (size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(stored[i], static_cast<uint8_t>(plain[i] ^ (lfsr >> 10))) << "byte " << i;
        lfsr = (lfsr & 1) ? (lfsr >> 1) ^ 0xB6257719u : lfsr >> 1;
    }

    o = Run({"descramble", Work("stored.bvu").string(), Work("back.bin").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadBytes(Work("back.bin")), plain);

    // Rewriting a file in place works too, and leaves nothing else behind.
    o = Run({"descramble", Work("stored.bvu").string(), Work("stored.bvu").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadBytes(Work("stored.bvu")), plain);
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"back.bin", "plain.bin", "stored.bvu"}));
}

TEST_F(OrvaImage, FailuresGiveStatusTwoOneLineAndNoOutput)
{
    WriteBytes(Work("keep.bvu"), {'k', 'e', 'e', 'p'});
    const std::string missing = Work("missing.bvu").string();
    const std::string directory = (dir_ / "work").string();
    const std::string unreadable = "/proc/self/mem";  // a regular file whose read fails
    const std::string out = Work("out.bvu").string();
    const std::string keep = Work("keep.bvu").string();
    const std::string noDir = (dir_ / "no-such-dir" / "out.bvu").string();

    const std::vector<std::vector<std::string>> cases = {
        {"info", missing},
        {"info", directory},
        {"info", unreadable},
        {"info", unreadable, "--tl8"},
        {"scramble", missing, out},
        {"scramble", directory, out},
        {"descramble", unreadable, out},
        {"scramble", missing, keep},     // an existing output stays as it was
        {"descramble", unreadable, keep},
        {"scramble", keep, noDir},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1] + (args.size() > 2 ? " " + args[2] : ""));
        const Outcome o = Run(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        ASSERT_FALSE(o.err.empty());
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_EQ(WorkFiles(), std::vector<std::string>{"keep.bvu"});
        EXPECT_EQ(Slurp(keep), "keep");
    }
}

TEST_F(OrvaImage, WrongUsageGivesStatusTwo)
{
    WriteBytes(Work("a.bvu"), Pattern(10, 1));
    const std::string a = Work("a.bvu").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", a},
        {"scramble", a},
        {"descramble"},
        {"info"},
        {"info", a, "extra"},
        {"info", a, "--tl9"},
        {"scramble", a, Work("b.bvu").string(), "extra"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& s : args) {
            joined += s + " ";
        }
        SCOPED_TRACE(joined);
        const Outcome o = Run(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_FALSE(o.err.empty());
        EXPECT_EQ(WorkFiles(), std::vector<std::string>{"a.bvu"});
    }
}
