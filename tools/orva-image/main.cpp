// orva-image: turns a plain memory image into the standard bootloader's stored
// form and back, and prints what a standard upload of a stored image will send.
//
//   orva-image scramble IN OUT
//   orva-image descramble IN OUT
//   orva-image info FILE [--tl8]
//
// Every failure prints one line on standard error and exits with status 2;
// an output file is written to a temporary file beside the file it replaces
// and renamed into place only when it is complete.
#include "Common/Update/protocol/Protocol.h"
#include "orva/Version.h"
#include "tools/orva-image/Fail.h"
#include "tools/orva-image/InputFile.h"
#include "tools/orva-image/OutputFile.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>

namespace {

namespace proto = orva::protocol;
using orva::image::Fail;
using orva::image::InputFile;
using orva::image::kFailure;
using orva::image::OutputFile;
using orva::image::Quoted;

int ReadFailure(const std::string& path, int error) {
    Fail("cannot read " + Quoted(path), error);
    return kFailure;
}

// Scrambling and descrambling are the same function of the stored bytes: every
// byte of the file through the shift register from its seed.
int Transform(const std::string& in, const std::string& out) {
    InputFile input;
    if (!input.open(in)) {
        return kFailure;
    }
    OutputFile output;
    if (!output.create(out)) {
        return kFailure;
    }
    proto::Descrambler descrambler;
    uint8_t chunk[16 * proto::kStandardBlockSize];
    for (;;) {
        errno = 0;
        const size_t got = std::fread(chunk, 1, sizeof chunk, input.stream());
        if (std::ferror(input.stream()) != 0) {
            return ReadFailure(in, errno);
        }
        descrambler.DescrambleBlock(chunk, got);
        if (got > 0 && !output.write(chunk, got)) {
            return kFailure;
        }
        if (got < sizeof chunk) {
            break;
        }
    }
    return output.commit() ? 0 : kFailure;
}

int Info(const std::string& path, bool tl8) {
    InputFile input;
    if (!input.open(path)) {
        return kFailure;
    }
    proto::StandardUploadPlan plan;
    errno = 0;
    if (proto::PlanStandardUpload(input.stream(), &plan) != proto::BlockStatus::Ok) {
        return ReadFailure(path, errno);
    }
    uint32_t tl8Blocks = 0;
    if (tl8) {
        std::rewind(input.stream());
        errno = 0;
        if (proto::CountTl8Blocks(input.stream(), &tl8Blocks) != proto::BlockStatus::Ok) {
            return ReadFailure(path, errno);
        }
    }
    std::printf("size: %lld\n", input.size());
    std::printf("blocks: %" PRIu32 "\n", plan.blocks);
    std::printf("checksum steps: %" PRIu32 "\n", plan.checksumSteps);
    std::printf("checksum: 0x%08" PRIX32 "\n", plan.checksum);
    if (tl8) {
        std::printf("tl8 blocks: %" PRIu32 "\n", tl8Blocks);
    }
    if (std::fflush(stdout) != 0) {
        Fail("cannot write to standard output", errno);
        return kFailure;
    }
    return 0;
}

int Run(int argc, char** argv) {
    CLI::App app{"Scramble, descramble and inspect Orva firmware image files.", "orva-image"};
    app.set_version_flag("--version", std::string("orva-image ") + orva::kVersion);
    // At most one; none is said after parsing, so that a wrong option is named first.
    app.require_subcommand(0, 1);

    std::string in;
    std::string out;
    auto* scramble =
        app.add_subcommand("scramble", "Write the standard bootloader's stored form of a plain memory image");
    scramble->add_option("IN", in, "plain image")->required();
    scramble->add_option("OUT", out, "stored image to write")->required();

    auto* descramble = app.add_subcommand("descramble", "Write the plain memory image of a stored standard image");
    descramble->add_option("IN", in, "stored image")->required();
    descramble->add_option("OUT", out, "plain image to write")->required();

    std::string file;
    bool tl8 = false;
    auto* info =
        app.add_subcommand("info",
                           "Print the size, the blocks and checksum steps of a standard upload, and the checksum "
                           "the device is sent");
    info->add_option("FILE", file, "stored standard image")->required();
    info->add_flag("--tl8", tl8, "also print the number of TL8 blocks");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "orva-image: %s (try orva-image --help)\n", e.what());
        return kFailure;
    }

    if (!scramble->parsed() && !descramble->parsed() && !info->parsed()) {
        std::fprintf(stderr,
                     "orva-image: a subcommand is required: scramble, descramble or info (try orva-image "
                     "--help)\n");
        return kFailure;
    }
    if (scramble->parsed() || descramble->parsed()) {
        return Transform(in, out);
    }
    return Info(file, tl8);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        Fail(e.what(), 0);
    } catch (...) {
        Fail("unexpected failure", 0);
    }
    return kFailure;
}
