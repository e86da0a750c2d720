// orva-image run as a process. The expected figures are computed here from the
// image layout directly, without the protocol library.
#include "tests/support/ProcessRunner.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kNobody = 65534;

struct Outcome {
    int status = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

Bytes ReadBytes(const fs::path& p) {
    const std::string s = Slurp(p);
    return Bytes(s.begin(), s.end());
}

void WriteBytes(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes Pattern(size_t n, uint32_t seed) {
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
    std::vector<std::string> WorkFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "work")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path Work(const std::string& name) const { return dir_ / "work" / name; }

    // Starts orva-image; Finish() waits for it, a minute at most, so that a
    // program that hangs fails the test instead of hanging it. With asNobody
    // (only when the test runs as the superuser) it runs as nobody.
    static std::unique_ptr<orva::test::Child> Start(const std::vector<std::string>& args, bool asNobody = false) {
        orva::test::ChildOptions options;
        if (asNobody) {
            options.user = kNobody;
        }
        return std::make_unique<orva::test::Child>(ORVA_IMAGE_PATH, args, options);
    }

    static Outcome Finish(orva::test::Child& child) {
        Outcome o;
        const int code = child.finish(60000);
        EXPECT_NE(code, -1) << "orva-image hung";
        o.signal = child.endSignal();
        o.status = o.signal == 0 ? code : -1;
        o.out = child.out();
        o.err = child.err();
        return o;
    }

    Outcome Run(const std::vector<std::string>& args, bool asNobody = false) { return Finish(*Start(args, asNobody)); }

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

Expected Reference(const Bytes& file) {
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

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

TEST_F(OrvaImage, InfoOfStandardImages) {
    struct Case {
        size_t size;
        uint32_t blocks;
        uint32_t steps;
        uint32_t tl8Blocks;
    };
    const std::vector<Case> cases = {
        {0, 1, 958, 1},          {300, 2, 956, 5},       {512, 3, 954, 9},
        {65500, 256, 448, 1024}, {122880, 480, 0, 1921}, {130000, 480, 0, 2032},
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

TEST_F(OrvaImage, InfoWithoutTl8LeavesOutTheTl8Count) {
    const Bytes image = Pattern(1000, 5);
    WriteBytes(Work("a.bvu"), image);
    const Outcome o = Run({"info", Work("a.bvu").string()});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "size: 1000\nblocks: 4\nchecksum steps: 952\nchecksum: " + Hex32(Reference(image).checksum) + "\n");
}

TEST_F(OrvaImage, ScrambleAndDescrambleAreInverse) {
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

TEST_F(OrvaImage, FailuresGiveStatusTwoOneLineAndNoOutput) {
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
        {"scramble", missing, keep},  // an existing output stays as it was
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

TEST_F(OrvaImage, WrongUsageGivesStatusTwoAndNamesWhatIsWrong) {
    WriteBytes(Work("a.bvu"), Pattern(10, 1));
    const std::string a = Work("a.bvu").string();
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{}, "a subcommand is required"},
        {{"--bogus"}, "--bogus"},
        {{"frobnicate", a}, "frobnicate"},
        {{"scramble", a}, "OUT"},
        {{"descramble"}, "IN"},
        {{"info"}, "FILE"},
        {{"info", a, "extra"}, "extra"},
        {{"info", a, "--tl9"}, "--tl9"},
        {{"scramble", a, Work("b.bvu").string(), "extra"}, "extra"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& s : c.args) {
            joined += s + " ";
        }
        SCOPED_TRACE(joined);
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_EQ(WorkFiles(), std::vector<std::string>{"a.bvu"});
    }
}

namespace {

std::string Quoted(const fs::path& p) {
    std::string quoted = "'";
    quoted += p.string();
    quoted += '\'';
    return quoted;
}

// What lies at a path, without following a symbolic link.
char KindOf(const fs::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
        return '-';
    }
    if (S_ISREG(st.st_mode)) {
        return 'f';
    }
    if (S_ISLNK(st.st_mode)) {
        return 'l';
    }
    if (S_ISFIFO(st.st_mode)) {
        return 'p';
    }
    if (S_ISCHR(st.st_mode)) {
        return 'c';
    }
    return S_ISDIR(st.st_mode) ? 'd' : '?';
}

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

Bytes Scrambled(const Bytes& plain) {
    Bytes stored = plain;
    uint32_t lfsr = 0x6C3A91E5u;
    for (auto& b : stored) {
        b = static_cast<uint8_t>(b ^ (lfsr >> 10));
        lfsr = (lfsr & 1) ? (lfsr >> 1) ^ 0xB6257719u : lfsr >> 1;
    }
    return stored;
}

}  // namespace

// Neither info nor scramble waits at, writes into or replaces anything that is
// not a regular file: a FIFO without a writer, a device node (a twin of
// /dev/null made here, so a fault cannot harm the real one), a directory, a
// link to a FIFO.
TEST_F(OrvaImage, OnlyRegularFilesAreReadOrReplaced) {
    WriteBytes(Work("plain.bin"), Pattern(3000, 7));
    struct Case {
        const char* name;
        char kind;
        std::function<int(const fs::path&)> make;  // 0 or errno
    };
    const std::vector<Case> cases = {
        {"fifo", 'p', [](const fs::path& p) { return mkfifo(p.c_str(), 0644) == 0 ? 0 : errno; }},
        {"device", 'c',
         [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? 0 : errno; }},
        {"folder", 'd', [](const fs::path& p) { return mkdir(p.c_str(), 0755) == 0 ? 0 : errno; }},
        {"link-to-fifo", 'l',
         [this](const fs::path& p) {
             return mkfifo(Work("fifo-behind").c_str(), 0644) == 0 && symlink("fifo-behind", p.c_str()) == 0 ? 0
                                                                                                             : errno;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path special = Work(c.name);
        if (const int error = c.make(special); error != 0) {
            std::cout << "[  SKIPPED ROW ] " << c.name << ": cannot be made here: " << std::strerror(error) << "\n";
            continue;
        }
        const auto before = WorkFiles();
        for (const auto& args :
             std::vector<std::vector<std::string>>{{"info", special.string()},
                                                   {"scramble", Work("plain.bin").string(), special.string()},
                                                   {"descramble", special.string(), Work("out.bin").string()}}) {
            SCOPED_TRACE(args[0]);
            const Outcome o = Run(args);
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(o.out, "");
            EXPECT_NE(o.err.find(Quoted(special)), std::string::npos) << o.err;
            EXPECT_EQ(KindOf(special), c.kind);
            EXPECT_EQ(WorkFiles(), before);
        }
    }
}

// Where scramble writes: a regular file or a new name; a link is followed and
// the file it names is replaced in its own folder; permissions are kept; a
// file the user may not write stays as it was.
TEST_F(OrvaImage, ScrambleReplacesTheFileALinkNamesAndKeepsItsPermissions) {
    const Bytes plain = Pattern(3000, 11);
    const Bytes stored = Scrambled(plain);
    WriteBytes(Work("plain.bin"), plain);
    fs::create_directory(dir_ / "other");
    const mode_t mask = umask(0);
    umask(mask);
    const bool root = geteuid() == 0;

    struct Case {
        const char* name;
        std::function<void()> make;  // prepares "out" in work/ and whatever it leads to
        bool asNobody;
        bool replaced;
        fs::path written;  // the file that must hold the result, or keep "old"
        mode_t mode;       // its permissions afterwards
    };
    const fs::path other = dir_ / "other" / "target.bvu";
    auto old = [](const fs::path& p, mode_t mode) {
        WriteBytes(p, {'o', 'l', 'd'});
        chmod(p.c_str(), mode);
    };
    const std::vector<Case> cases = {
        {"new name", [] {}, false, true, Work("out"), static_cast<mode_t>(0666 & ~mask)},
        {"private file", [&] { old(Work("out"), 0600); }, false, true, Work("out"), 0600},
        {"link into another folder",
         [&] {
             old(other, 0640);
             fs::create_symlink("../other/target.bvu", Work("out"));
         },
         false, true, other, 0640},
        {"chain of links",
         [&] {
             old(other, 0604);
             fs::create_symlink(other, Work("hop"));
             fs::create_symlink("hop", Work("out"));
         },
         false, true, other, 0604},
        {"link to a missing file", [&] { fs::create_symlink(other, Work("out")); }, false, true, other,
         static_cast<mode_t>(0666 & ~mask)},
        {"read-only file", [&] { old(Work("out"), 0444); }, false, false, Work("out"), 0444},
        {"link to a read-only file",
         [&] {
             old(other, 0444);
             fs::create_symlink(other, Work("out"));
         },
         false, false, other, 0444},
        {"another user's file in a folder anyone may write",
         [&] {
             old(Work("out"), 0644);
             fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
             fs::permissions(dir_ / "work", fs::perms::all);
         },
         true, false, Work("out"), 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && !root) {
            std::cout << "[  SKIPPED ROW ] " << c.name << ": needs the superuser to run as another user\n";
            continue;
        }
        fs::remove_all(dir_ / "other");
        fs::create_directory(dir_ / "other");
        for (const auto& name : WorkFiles()) {
            if (name != "plain.bin") {
                fs::remove(Work(name));
            }
        }
        c.make();
        const char linkKind = KindOf(Work("out"));
        const auto workBefore = WorkFiles();

        const Outcome o = Run({"scramble", Work("plain.bin").string(), Work("out").string()}, c.asNobody);
        if (c.replaced) {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(ReadBytes(c.written), stored);
        } else {
            EXPECT_EQ(o.status, 2);
            EXPECT_NE(o.err.find("Permission denied"), std::string::npos) << o.err;
            EXPECT_EQ(Slurp(c.written), "old");
        }
        EXPECT_EQ(KindOf(c.written), 'f');
        EXPECT_EQ(ModeOf(c.written), c.mode);
        if (linkKind == 'l') {
            EXPECT_EQ(KindOf(Work("out")), 'l') << "the link was replaced";
        }
        const auto workAfter =
            linkKind == '-' && c.replaced ? std::vector<std::string>{"out", "plain.bin"} : workBefore;
        EXPECT_EQ(WorkFiles(), workAfter);
        for (const auto& e : fs::directory_iterator(dir_ / "other")) {
            EXPECT_EQ(e.path(), other) << "left behind";
        }
    }
}

// Ctrl-C, SIGTERM and a hang-up in the middle of a long scramble end the
// program by that signal and leave no temporary file and no output behind.
TEST_F(OrvaImage, EndingSignalsDuringAScrambleLeaveNothingBehind) {
    // A sparse gigabyte: cheap to make, seconds to scramble.
    { std::ofstream(Work("big.bin")).close(); }
    fs::resize_file(Work("big.bin"), 1ull << 30);

    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const auto child = Start({"scramble", Work("big.bin").string(), Work("out.bvu").string()});
        // Waits for the temporary file to start filling: the scramble is under way.
        const bool writing = orva::test::WaitUntil(
            [&] {
                for (const auto& e : fs::directory_iterator(dir_ / "work")) {
                    std::error_code error;
                    if (e.path().filename().string().starts_with(".orva-image-") &&
                        fs::file_size(e.path(), error) > 0) {
                        return true;
                    }
                }
                return false;
            },
            60000);
        ASSERT_TRUE(writing) << "the scramble did not get under way, or ended before it could be interrupted";
        child->signal(sig);
        const Outcome o = Finish(*child);
        EXPECT_EQ(o.signal, sig) << "status " << o.status << " " << o.err;
        EXPECT_EQ(WorkFiles(), std::vector<std::string>{"big.bin"});
    }
}
