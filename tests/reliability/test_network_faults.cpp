// Network faults during the model download, seen from the folder run: each ends the run with
// "Could not finish: {message}", leaves no model and no download file behind and no photo
// touched, and the next run against a working server downloads and finishes. The download's
// own behaviour on each fault is tested in tests/engine/test_download.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "engine/model/paths.h"
#include "run/worker.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/local_server.h"
#include "tests/support/scoped_env.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

class RunObserverLog : public RunObserver {
  public:
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    void set_progress(double) override {}
    void set_status(const std::string& text) override { statuses.push_back(text); }
    void append_detail(const std::string&) override {}
    void show_error(const std::string&, const std::string& text) override {
        errors.push_back(text);
    }
    void run_finished(const RunReport&) override {}
    double current_threshold() override { return 0.9; }
    void run_ended() override {}
    bool finished() const { return !statuses.empty() && statuses.back().rfind("Done!", 0) == 0; }
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
int closed_port() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int length = sizeof(sockaddr_in);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    socklen_t length = sizeof(sockaddr_in);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    return ntohs(address.sin_port);
}

class NetworkFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(folder);
        make_marked_band_photo(folder / "a.jpg");
        photo = file_state(folder / "a.jpg");
        fs::copy_file(fixture_model("padded.onnx"), http.root() / "model.onnx");
        fs::copy_file(fixture_model("padded.onnx"), https.root() / "model.onnx");
        environment.model.model_file = box / "models" / "model.onnx";
        environment.model.stall_limit = std::chrono::seconds(3);
        environment.session.intra_op_threads = 1;
    }

    // A run that must fail in the download; returns its message.
    std::string failing_run(const std::string& url) {
        environment.model.url = url;
        RunObserverLog observer;
        worker(folder, observer, environment);
        EXPECT_EQ(observer.errors.size(), 1u);
        const std::string status = observer.statuses.back();
        const std::string prefix = "Could not finish: ";
        EXPECT_EQ(status.rfind(prefix, 0), 0u) << status;
        const std::string message = status.substr(std::min(prefix.size(), status.size()));
        EXPECT_FALSE(message.empty());
        // The error box: the library's message unchanged, then what the user can do.
        EXPECT_EQ(observer.errors.empty() ? "" : observer.errors[0],
                  message +
                      "\n\nTiltora needs an internet connection once, to download its "
                      "photo recognition technology (about 80 MB); press Start to try "
                      "again.");
        EXPECT_FALSE(fs::exists(environment.model.model_file));
        EXPECT_FALSE(fs::exists(download_path_for(environment.model.model_file)));
        EXPECT_EQ(file_state(folder / "a.jpg"), photo) << "the photo was touched";
        return message;
    }

    // The next run, against a working server, finishes and turns the photo.
    void recovering_run(const std::string& url) {
        environment.model.url = url;
        RunObserverLog observer;
        worker(folder, observer, environment);
        EXPECT_TRUE(observer.finished()) << (observer.errors.empty() ? "" : observer.errors[0]);
        EXPECT_EQ(check_marked_band_photo(folder / "a.jpg", photo.bytes), PhotoCheck::turned);
    }

    ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
    LocalServer http;
    LocalServer https{LocalServer::Scheme::https};
    Sandbox box;
    fs::path folder = box / "photos";
    FileState photo;
    RunEnvironment environment;
};

TEST_F(NetworkFaults, EachFailedDownloadEndsTheRunCleanlyAndTheNextRunRecovers) {
    struct Case {
        std::string name;
        std::string url;
        fs::path ca_file;
    };
    std::string https_localhost = https.url("/file/model.onnx");
    https_localhost.replace(https_localhost.find("127.0.0.1"), 9, "localhost");
    const std::vector<Case> cases = {
        {"connection refused",
         "http://127.0.0.1:" + std::to_string(closed_port()) + "/model.onnx",
         {}},
        {"server stops mid-body", http.url("/short/model.onnx"), {}},
        {"server stalls after one byte", http.url("/stall/model.onnx"), {}},
        {"redirect loop", http.url("/loop"), {}},
        {"HTTP error status", http.url("/status/503"), {}},
        {"self-signed certificate, not trusted", https.url("/file/model.onnx"), {}},
        // Trusted, but issued for 127.0.0.1 and reached as localhost: the name must match.
        {"certificate for another name", https_localhost, https.certificate()},
    };
    std::vector<std::string> skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (running_under_wine() && c.name.find("certificate") != std::string::npos) {
            skipped.push_back(c.name);
            continue;
        }
        environment.model.ca_file = c.ca_file;
        const std::string message = failing_run(c.url);
        std::printf("[ message  ] %s: %s\n", c.name.c_str(), message.c_str());
    }
    environment.model.ca_file = https.certificate();
    recovering_run(https.url("/redirect/2/file/model.onnx"));
    if (!skipped.empty()) {
        std::string names;
        for (const std::string& name : skipped)
            names += (names.empty() ? "" : ", ") + name;
        GTEST_SKIP() << "not under Wine, whose Schannel accepts a certificate that is not "
                        "trusted or names another host: "
                     << names;
    }
}

// An HTML error page sent with status 200 and no length counts as a complete download. The run
// then fails to load it as a model with the runtime's message, and since the file is far short
// of the presence rule, the next run fetches the model again.
TEST_F(NetworkFaults, AnHtmlPageInsteadOfTheModelFailsToLoadAndIsFetchedAgainNextTime) {
    environment.model.url = http.url("/htmlerror");
    RunObserverLog observer;
    worker(folder, observer, environment);
    ASSERT_EQ(observer.errors.size(), 1u);
    const std::string message = observer.errors[0];
    std::printf("[ message  ] HTML page as the model: %s\n", message.c_str());
    EXPECT_EQ(observer.statuses.back(), "Could not finish: " + message);
    EXPECT_NE(
        std::find(observer.statuses.begin(), observer.statuses.end(), "Getting the program ready…"),
        observer.statuses.end())
        << "the download completed and the model was opened";
    EXPECT_TRUE(fs::exists(environment.model.model_file));
    EXPECT_FALSE(model_present(environment.model.model_file));
    EXPECT_EQ(file_state(folder / "a.jpg"), photo);

    const auto before = http.requests().size();
    recovering_run(http.url("/file/model.onnx"));
    EXPECT_EQ(http.requests().size(), before + 1) << "the short file was fetched again";
    EXPECT_TRUE(model_present(environment.model.model_file));
}

}  // namespace
}  // namespace tiltora::test
