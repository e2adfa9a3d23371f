// reliability-helper: pieces of the program run in a process of their own, so that a test can
// start several at once or kill one.
//
//   reliability-helper download URL MODEL_FILE [CA_FILE]
//       download_model with that source; prints the model's path, or the failure on standard
//       error with exit status 1.
//   reliability-helper hold FILE SECONDS
//       opens and locks FILE as a turn does (platform::LockedFile), prints "held" and keeps it
//       for SECONDS: another program that holds a photo.
//   reliability-helper open FILE SECONDS [viewer|editor|alone]
//       opens FILE as another program does, prints "held" and keeps it for SECONDS. Windows:
//       viewer (the default) reads it and shares it for reading only, so that it can be neither
//       written nor renamed over; editor has it open for writing, shared for reading; alone has
//       it open for itself alone. POSIX: opened for reading, whatever the way.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "engine/model/download.h"
#include "engine/platform/platform.h"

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
    if (command == "open" && (argc == 4 || argc == 5)) {
        const std::string way = argc == 5 ? argv[4] : "viewer";
#ifdef _WIN32
        const DWORD access = way == "editor" ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        const DWORD share = way == "alone" ? 0 : FILE_SHARE_READ;
        const std::string name = tiltora::platform::program_arguments(argc, argv)[1];
        const HANDLE file =
            CreateFileW(std::filesystem::path(std::u8string(name.begin(), name.end())).c_str(),
                        access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool opened = file != INVALID_HANDLE_VALUE;
#else
        const int file = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        const bool opened = file >= 0;
#endif
        if (!opened) {
            std::fprintf(stderr, "cannot open %s\n", argv[2]);
            return 1;
        }
        std::printf("held\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[3])));
        return 0;
    }
    std::fprintf(stderr,
                 "usage: reliability-helper download URL MODEL_FILE [CA_FILE]\n"
                 "       reliability-helper hold FILE SECONDS\n"
                 "       reliability-helper open FILE SECONDS [viewer|editor|alone]\n");
    return 2;
}
