// Quarvelin-Server: the desktop application. Reads no command line; the window controls the
// test server that runs inside this process.

#include <utility>

#include "desktop/start.hpp"

int main() {
  desktop::RunHooks hooks;
  hooks.build_and_run = [](platform::shell::Builder builder,
                           platform::shell::AppContext context) -> base::Result<void, std::string> {
    auto built = builder.build(std::move(context));
    if (!built) return base::unexpected(std::move(built.error()));
    // The run-event callback does nothing: closing the window ends the process at once.
    built->run([](const platform::shell::App&, platform::shell::RunEvent) {});
  };
  desktop::process_entry(std::move(hooks));
}
