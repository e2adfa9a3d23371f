// reliability-helper: pieces of the program run in a process of their own, so that a test can
// start several at once or kill one.
//
//   reliability-helper download URL MODEL_FILE [CA_FILE]
//       download_model with that source; prints the model's path, or the failure on standard
//       error with exit status 1.
#include <cstdio>
#include <exception>
#include <string>

#include "engine/download.h"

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
    std::fprintf(stderr, "usage: reliability-helper download URL MODEL_FILE [CA_FILE]\n");
    return 2;
}
