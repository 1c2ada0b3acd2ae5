#include <cstdio>
#include <cstdlib>

#include "core.hpp"

namespace platform::shell {

base::Result<Application> Builder::build(AppContext context) {
  (void)context;
  return base::unexpected("the GTK backend is not built yet");
}

void Application::run(RunEventCallback) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace platform::shell
