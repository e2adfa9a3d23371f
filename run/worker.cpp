#include "run/worker.h"
namespace tiltora {
void worker(const std::filesystem::path&, RunObserver& observer, const RunEnvironment&) noexcept { observer.run_ended(); }
}
