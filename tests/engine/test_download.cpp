/*
 * Runs download_model against a local HTTP or HTTPS server and checks what is left on disk, which
 * progress values arrive and which requests the server saw. A test describes its request in a
 * ModelSource, usually through source(), and the first part of the URL path selects how the server
 * answers: slowly, with redirects, cut short or stalled. Afterwards it looks at the model file, at
 * the .download file beside it and at the server's request list. Downloads expected to fail mostly
 * go through failure(), which turns the exception into its message.
 */
#include "engine/model/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/model/paths.h"
#include "tests/support/local_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_env.h"

namespace fs = std::filesystem;
using tiltora::download_model;
using tiltora::ModelSource;
using tiltora::test::LocalServer;
using tiltora::test::read_bytes;
using tiltora::test::Sandbox;

namespace {

// The same size and seed give the same bytes on every run, because the output sequence of mt19937
// is fixed by the standard. Each element keeps the low 8 bits of one generator step.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(gen());
    }
    return bytes;
}

// Compares in blocks of 1 MiB, so a large model never has to be in memory as a whole. A file that
// cannot be opened skips the loop without reaching its end, so the result is false.
bool same_content(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary);
    std::ifstream fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20);
    std::vector<char> bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // The last read of a file usually comes up short and sets the fail state, but gcount still
        // tells how much arrived, so the tail is compared before the loop condition ends the loop.
        // Checking the counts first also catches files of different length.
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
            return false;
        }
    }
    return fa.eof() && fb.eof();
}

// A server with one payload "model.bin" and a models folder in a sandbox.
class Download : public ::testing::Test {
  protected:
    // The members are built before this runs, so payload is ready here although it is declared
    // after the server.
    void SetUp() override { tiltora::test::write_bytes(server.root() / "model.bin", payload); }

    // Fields other than the address and the target keep their defaults; tests that need a short
    // stall limit or another server change the returned copy.
    ModelSource source(const std::string& path) const {
        ModelSource s;
        s.url = server.url(path);
        s.model_file = model;
        return s;
    }

    // Runs a download that must fail and returns its message.
    std::string failure(const ModelSource& s) {
        // The empty string returned after an unexpected success contains none of the expected
        // texts, so the caller's check fails as well.
        try {
            download_model({}, s);
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << "download from " << s.url << " did not fail";
        return {};
    }

    // A proxy from the environment must not take over the requests to 127.0.0.1.
    tiltora::test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1"};
    LocalServer server;
    Sandbox box;
    // Initialised from box, so box has to stay declared above it, and the same holds for partial.
    fs::path model = box / "models" / "model.onnx";
    fs::path partial = box / "models" / "model.download";
    // The size is tied to FailuresLeaveTheOldModelUntouched: the short transfer stops after half
    // of these 300000 bytes, and its message names the other 150000.
    std::vector<std::uint8_t> payload = random_bytes(300'000, 7);
};

TEST_F(Download, FetchesIntoModelFileWithRisingProgressEndingAtOne) {
    std::vector<double> values;
    const fs::path result =
        download_model([&](double v) { values.push_back(v); }, source("/slow/model.bin"));
    EXPECT_EQ(result, model);
    EXPECT_EQ(read_bytes(model), payload);
    EXPECT_FALSE(fs::exists(partial));
    // At least three values show that progress was reported along the way, not just at the start
    // and the end.
    ASSERT_GE(values.size(), 3u);
    for (std::size_t i = 1; i < values.size(); ++i) {
        // Strictly less: a repeated value fails too.
        EXPECT_LT(values[i - 1], values[i]);
    }
    EXPECT_GE(values.front(), 0.0);
    // Compared exactly, so a final value a rounding error below 1 would not pass.
    EXPECT_EQ(values.back(), 1.0);
}

TEST_F(Download, FollowsRedirectsAndReportsOnlyTheFinalResponse) {
    std::vector<double> values;
    // The redirect answers carry bodies with lengths of their own, which must not count.
    download_model([&](double v) { values.push_back(v); }, source("/redirect/3/slow/model.bin"));
    EXPECT_EQ(read_bytes(model), payload);
    ASSERT_GE(values.size(), 3u);
    // If the body of a redirect answer counted as the download, the first value could already be
    // close to 1.
    EXPECT_LT(values.front(), 0.5);
    for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_LT(values[i - 1], values[i]);
    }
    EXPECT_EQ(values.back(), 1.0);
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(Download, RedirectLoopFails) {
    // find returns npos when the text is absent, so EXPECT_NE with npos means that the message
    // contains it. The words around it are left open.
    EXPECT_NE(failure(source("/loop")).find("redirects"), std::string::npos);
    EXPECT_FALSE(fs::exists(model));
}

TEST_F(Download, NoAnnouncedLengthCompletesWithoutProgress) {
    int calls = 0;
    download_model([&](double) { ++calls; }, source("/nolength/model.bin"));
    EXPECT_EQ(read_bytes(model), payload);
    // Without a total there is no fraction to report, and not even a closing 1.0 is expected.
    EXPECT_EQ(calls, 0);
}

// Each failure keeps an old (too short) model as it was and leaves no download file behind.
TEST_F(Download, FailuresLeaveTheOldModelUntouched) {
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/status/404", "The requested URL returned error: 404"},
        {"/status/500", "The requested URL returned error: 500"},
        {"/short/model.bin", "transfer closed with 150000 bytes remaining to read"},
        {"/file/missing.bin", "404"},
    };
    fs::create_directories(model.parent_path());
    // These 9 bytes are below MODEL_MIN_BYTES, so the file does not count as present and a request
    // is really made. It is written once, before the loop, so each case also relies on the
    // previous one having left it alone.
    tiltora::test::write_text(model, "old model");
    for (const Case& c : cases) {
        EXPECT_NE(failure(source(c.path)).find(c.message), std::string::npos) << c.path;
        EXPECT_EQ(tiltora::test::read_text(model), "old model") << c.path;
        EXPECT_FALSE(fs::exists(partial)) << c.path;
    }
}

TEST_F(Download, NoServerFailsWithTheFetchersMessage) {
    ModelSource s = source("/file/model.bin");
    // Replaces the address from source(); a connection to port 1 on the loopback address is
    // expected to fail, so the fixture's server plays no part.
    s.url = "http://127.0.0.1:1/model.bin";
    EXPECT_NE(failure(s).find("127.0.0.1"), std::string::npos);
}

TEST_F(Download, StalledTransferIsGivenUp) {
    ModelSource s = source("/stall/model.bin");
    s.stall_limit = std::chrono::seconds(1);
    EXPECT_NE(failure(s).find("too slow"), std::string::npos);
    EXPECT_FALSE(fs::exists(model));
    EXPECT_FALSE(fs::exists(partial));
}

// A server that accepts the connection and never answers: over HTTP the request waits for an
// answer, over HTTPS the TLS handshake does; both are given up after the stall limit with the
// fetcher's message, like any failed download.
TEST_F(Download, ASilentServerIsGivenUpAfterTheStallLimit) {
    const LocalServer silent{LocalServer::Scheme::silent};
    // Both cases use the one silent server; only the scheme in the address differs, and with it
    // the step that times out and the text to look for.
    const std::pair<LocalServer::Scheme, std::string> cases[] = {
        {LocalServer::Scheme::http, "too slow"}, {LocalServer::Scheme::https, "timeout"}};
    for (const auto& [scheme, said] : cases) {
        ModelSource s = source("/file/model.bin");
        s.url = silent.url("/model.bin", scheme);
        s.stall_limit = std::chrono::seconds(1);
        const auto began = std::chrono::steady_clock::now();
        const std::string message = failure(s);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_NE(message.find(said), std::string::npos) << s.url << ": " << message;
        // (A bound that holds on a loaded machine: the point is that it ends at all.)
        EXPECT_LT(took, std::chrono::seconds(30)) << s.url;
        EXPECT_FALSE(fs::exists(model));
        EXPECT_FALSE(fs::exists(partial));
    }
    // One connection for each case: a hidden second attempt would raise the count.
    EXPECT_EQ(silent.requests().size(), 2u);
}

// A stop request ends a download that waits on a silent server (or on a stalled transfer) long
// before the stall limit, with DownloadStopped and no file left behind.
TEST_F(Download, AStopEndsAStalledDownload) {
    const LocalServer silent{LocalServer::Scheme::silent};
    const std::string urls[] = {silent.url("/model.bin", LocalServer::Scheme::https),
                                silent.url("/model.bin", LocalServer::Scheme::http),
                                server.url("/stall/model.bin")};
    for (const std::string& url : urls) {
        ModelSource s = source("/file/model.bin");
        s.url = url;
        // Ten minutes against the bound of 30 seconds below, so a download that ends in time was
        // ended by the stop and not by the stall limit.
        s.stall_limit = std::chrono::seconds(600);
        std::atomic<bool> stop{false};
        std::thread stopper([&] {
            // The delay lets the download get as far as waiting for the server before the flag is
            // set.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.store(true);
        });
        const auto began = std::chrono::steady_clock::now();
        EXPECT_THROW(download_model({}, s, &stop), tiltora::DownloadStopped) << url;
        const auto took = std::chrono::steady_clock::now() - began;
        // The thread holds a reference to stop, which is destroyed at the end of this pass, and
        // destroying an unjoined thread would end the program. EXPECT_THROW catches other
        // exceptions too, so this line is still reached when the check fails.
        stopper.join();
        EXPECT_LT(took, std::chrono::seconds(30)) << url;
        std::printf("stopped %s after %.2f s\n", url.c_str(),
                    std::chrono::duration<double>(took).count());
        EXPECT_FALSE(fs::exists(model)) << url;
        EXPECT_FALSE(fs::exists(partial)) << url;
    }
}

TEST_F(Download, LeftoverDownloadFileIsDeletedNotOverwritten) {
    fs::create_directories(model.parent_path());
    // A hard link shows whether the old file was deleted (witness intact) or written over.
    tiltora::test::write_text(box / "witness", "left behind");
    // Both names now lead to the same data: writing through partial would change the witness,
    // while deleting partial removes just one name.
    fs::create_hard_link(box / "witness", partial);
    download_model({}, source("/file/model.bin"));
    EXPECT_EQ(read_bytes(model), payload);
    EXPECT_EQ(tiltora::test::read_text(box / "witness"), "left behind");
}

TEST_F(Download, PresentModelIsLeftAloneWithoutARequest) {
    fs::create_directories(model.parent_path());
    std::ofstream(model).close();
    fs::resize_file(model, tiltora::MODEL_MIN_BYTES);  // sparse, exactly at the limit
    // The leftover must survive, which shows that a present model ends the call before any
    // cleaning up.
    tiltora::test::write_text(partial, "left behind");
    const auto written = fs::last_write_time(model);

    EXPECT_EQ(download_model({}, source("/file/model.bin")), model);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(fs::file_size(model), tiltora::MODEL_MIN_BYTES);
    EXPECT_EQ(fs::last_write_time(model), written);
    EXPECT_EQ(tiltora::test::read_text(partial), "left behind");
}

TEST_F(Download, ModelOneByteShortIsFetchedAgain) {
    fs::create_directories(model.parent_path());
    std::ofstream(model).close();
    // Together with the previous test this pins the limit: MODEL_MIN_BYTES itself counts as
    // present, one byte less does not.
    fs::resize_file(model, tiltora::MODEL_MIN_BYTES - 1);
    download_model({}, source("/file/model.bin"));
    // A complete download is used even when it is shorter than the presence size.
    EXPECT_EQ(read_bytes(model), payload);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Download, ConcurrentDownloadsMakeOneIntactModel) {
    const fs::path big = tiltora::test::fixture_model("padded.onnx");
    // A smaller file would not count as present after the first download, so the waiting threads
    // would fetch it again and the single request expected below would not hold.
    ASSERT_GE(fs::file_size(big), tiltora::MODEL_MIN_BYTES);
    fs::copy_file(big, server.root() / "padded.onnx");
    const ModelSource s = source("/slow/padded.onnx");

    // One slot for each thread, sized in advance so that the references stay valid. No lock is
    // needed, since a thread writes only its own slot and the slots are read after the joins.
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (std::string& error : errors) {
        threads.emplace_back([&s, &error] {
            // An exception leaving a thread function would end the whole test program, so it is
            // carried out as text.
            try {
                download_model({}, s);
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const std::string& error : errors) {
        EXPECT_EQ(error, "");
    }
    // The others waited for the first and found its model present.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(same_content(model, big));
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Download, DefaultModelFileIsInTheDataFolder) {
    Sandbox data;
    // Points the data folder at a second sandbox, so the test does not write into the real one of
    // the user.
    const tiltora::test::ScopedEnv local("LOCALAPPDATA", data.path().string());
    ModelSource s = source("/file/model.bin");
    // An empty model_file is what selects the default location.
    s.model_file.clear();
    const fs::path result = download_model({}, s);
    EXPECT_EQ(result,
              data / "Brennick" / "Tiltora" / "models" / "orientation_model_v2_0.9882.onnx");
    EXPECT_EQ(read_bytes(result), payload);
}

// The same kind of setup over HTTPS. A test passes the server's own certificate as ca_file when
// the connection is meant to be accepted.
class SecureDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        tiltora::test::write_text(server.root() / "model.bin", "secure model");
    }
    tiltora::test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1"};
    LocalServer server{LocalServer::Scheme::https};
    Sandbox box;
};

TEST_F(SecureDownload, TrustedCertificateSucceedsUntrustedFails) {
    ModelSource s;
    s.url = server.url("/redirect/1/file/model.bin");
    s.model_file = box / "trusted.onnx";
    s.ca_file = server.certificate();
    download_model({}, s);
    EXPECT_EQ(tiltora::test::read_text(s.model_file), "secure model");

    // The skip returns from the test here, so the accepted half above has been checked on every
    // platform.
    if (tiltora::test::running_under_wine())
        GTEST_SKIP() << "Wine's Schannel accepts a certificate nobody vouches for when no CA "
                        "file is given; Windows refuses it";
    s.ca_file.clear();
    // A fresh target: the file check below then says something about this download alone.
    s.model_file = box / "untrusted.onnx";
    EXPECT_ANY_THROW(download_model({}, s));  // the system does not trust a self-signed one
    EXPECT_FALSE(fs::exists(s.model_file));
}

TEST_F(SecureDownload, RedirectToPlainHttpIsRefused) {
    LocalServer plain;
    // The file really exists on the plain server, so a followed redirect would succeed and be
    // noticed.
    tiltora::test::write_text(plain.root() / "model.bin", "unchecked model");
    ModelSource s;
    s.url = server.url("/location/" + plain.url("/file/model.bin"));
    s.model_file = box / "model.onnx";
    s.ca_file = server.certificate();
    EXPECT_ANY_THROW(download_model({}, s));
    EXPECT_FALSE(fs::exists(s.model_file));
    // The refusal has to come before the plain server is contacted, not after its answer has been
    // read.
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
