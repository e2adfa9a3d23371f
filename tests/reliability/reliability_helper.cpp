// reliability-helper: pieces of the program run in a process of their own, so that a test can
// start several at once or kill one.
//
//   reliability-helper download URL MODEL_FILE [CA_FILE]
//       download_model with that source; prints the model's path, or the failure on standard
//       error with exit status 1.
//   reliability-helper hold FILE SECONDS
//       opens and locks FILE as a turn does (platform::LockedFile), prints "held" and keeps it
//       for SECONDS: another program that holds a photo.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "engine/download.h"
#include "engine/platform.h"

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "download" && (argc == 4 || argc == 5)) {
        tiltora::ModelSource source;
        source.url = argv[2];
        source.model_file = argv[3];
        if (argc == 5)
            source.ca_file = argv[4];
        try {
            const auto path = tiltora::download_model({}, source);
            std::printf("%s\n", path.string().c_str());
            return 0;
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "%s\n", failure.what());
            return 1;
        }
    }
    if (command == "hold" && argc == 4) {
        try {
            const tiltora::platform::LockedFile held(argv[2]);
            std::printf("held\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[3])));
            return 0;
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "%s\n", failure.what());
            return 1;
        }
    }
    std::fprintf(stderr,
                 "usage: reliability-helper download URL MODEL_FILE [CA_FILE]\n"
                 "       reliability-helper hold FILE SECONDS\n");
    return 2;
}
