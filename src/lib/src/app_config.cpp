#include "desktop/app_config.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "base/os_error.hpp"
#include "base/small_file.hpp"
#include "base/utf8.hpp"
#include "base/write_all.hpp"

namespace desktop {
namespace {

constexpr const char* kFileName = "config.json";
// The file holds one small object; anything near this size is not ours.
constexpr std::size_t kMaxFileSize = 64 * 1024;

// Reads {"last_port": n} or [n] through the parser's events, so that what a DOM would
// hide stays visible: a repeated key, 4000.0 or 4e3 against 4000, -1, a nested value.
class ConfigReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() override {
    return scalar([this] { return take(std::nullopt); });
  }
  bool boolean(bool) override {
    return scalar([] { return false; });
  }
  bool number_integer(number_integer_t) override {
    return scalar([] { return false; });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar([&] { return value <= 65535 && take(static_cast<std::uint16_t>(value)); });
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar([] { return false; });
  }
  bool string(string_t&) override {
    return scalar([] { return false; });
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override {
    if (depth_ == 1 && top_ == Kind::Array && elements_ != 1) return false;
    return close();
  }
  bool key(string_t& key) override {
    if (depth_ == 1) {
      port_next_ = key == "last_port";
      if (port_next_ && seen_) return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  const AppConfig& config() const { return config_; }

 private:
  enum class Kind { None, Object, Array };

  // A value at depth 1 is the port: under "last_port" in the object, or the array's element.
  bool at_port() const { return depth_ == 1 && (top_ == Kind::Array || port_next_); }

  template <class F>
  bool scalar(F check) {
    if (depth_ == 0) return false;  // a bare value is no configuration
    if (!at_port()) return true;    // another key's value, or something nested
    return check();
  }

  bool take(std::optional<std::uint16_t> port) {
    if (top_ == Kind::Array) ++elements_;
    if (elements_ > 1) return false;
    seen_ = true;
    port_next_ = false;
    config_.last_port = port;
    return true;
  }

  bool open(Kind kind) {
    if (depth_ == 0) top_ = kind;
    else if (at_port()) return false;  // the port as an array or object
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) port_next_ = false;
    return true;
  }

  Kind top_ = Kind::None;
  int depth_ = 0;
  bool port_next_ = false;
  bool seen_ = false;
  int elements_ = 0;
  AppConfig config_;
};

}  // namespace

std::optional<AppConfig> parse_app_config(std::string_view bytes) {
  // The parser would skip a byte-order mark silently; the file as we write it has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser also takes a NUL byte for the end of its input; JSON has no place for one.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  ConfigReader reader;
  if (!nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  return reader.config();
}

std::string app_config_json(const AppConfig& config) {
  if (!config.last_port) return "{}";
  return "{\"last_port\":" + std::to_string(*config.last_port) + "}";
}

base::Result<std::filesystem::path, std::string> ensure_app_config_dir(const ConfigDirResolver& resolve) {
  auto dir = resolve ? resolve() : base::Result<std::filesystem::path, std::string>(base::unexpected("unknown path"));
  if (!dir) return dir;
  std::error_code ec;
  (void)std::filesystem::status(*dir, ec);
  if (!ec) return dir;  // whatever is there, even a file
  ec.clear();
  std::filesystem::create_directories(*dir, ec);
  // create_directories reports a path that already names a directory as success; an
  // entry that appeared meanwhile is fine too.
  if (ec) return base::unexpected(base::os_error_text(ec.value()));
  return dir;
}

base::Result<std::filesystem::path, std::string> app_config_path(const ConfigDirResolver& resolve) {
  auto dir = ensure_app_config_dir(resolve);
  if (!dir) return dir;
  return *dir / kFileName;
}

AppConfig load_app_config(const ConfigDirResolver& resolve) {
  auto path = app_config_path(resolve);
  if (!path) return {};
  // A FIFO, a device or an oversized file is unusable like a bad one.
  auto bytes = base::read_small_file(*path, kMaxFileSize);
  if (!bytes) return {};
  return parse_app_config(*bytes).value_or(AppConfig{});
}

void save_app_config(const ConfigDirResolver& resolve, std::uint16_t port) {
  auto path = app_config_path(resolve);
  if (!path) return;
  // Written in place, without a temporary file: a cut-off file reads as no port. Opened
  // without waiting and truncated only once it is known to be a regular file: a FIFO in
  // its place would otherwise hold up the start until someone read it.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return;
  }
  base::write_all(fd, app_config_json(AppConfig{port}));
  ::close(fd);
}

}  // namespace desktop
