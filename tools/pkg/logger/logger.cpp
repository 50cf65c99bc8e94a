/*
 * Carries a log call to its outputs: WriteAt drops entries below the level, encodes the rest once
 * and hands the same line to each sink in turn. Loggers made by Named and With point to one Shared
 * block holding level and sinks, and carry their own name and context. Each sink handles
 * concurrent calls itself: standard output with a process-wide lock, the file with a lock of its
 * own, UDP by sending one datagram per entry. NewLogger opens the sinks in order and gives up at
 * the first that fails.
 */
#include "tools/pkg/logger/logger.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "tools/pkg/logger/lineFormat.h"

namespace dmzproxy::logger {
namespace {

std::string errnoText(int error) { return std::generic_category().message(error); }

// Writes all of `data` to `fd`: one write(2) unless the kernel takes less (then the rest follows).
Status writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(fmt::format("write {}: {}", name, errnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Standard output, written through the descriptor so that each entry is one write.
class StdoutSink final : public Sink {
 public:
  Status Write(std::string_view entry) override {
    // One lock for every logger of the process: a short write's rest never lands after another
    // thread's line. Text printed through stdio before the entry goes out before it.
    std::lock_guard lock(mutex());
    std::fflush(stdout);
    return writeAll(STDOUT_FILENO, entry, "/dev/stdout");
  }
  Status Sync() override {
    std::lock_guard lock(mutex());
    std::fflush(stdout);
    return OkStatus();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
};

// A connected UDP socket; each entry is one datagram. Sending needs no lock.
class UDPSink final : public Sink {
 public:
  UDPSink(int fd, std::string address) : fd(fd), address(std::move(address)) {}
  // The sink owns the descriptor and closes it when destroyed; a copy would close it a second
  // time.
  UDPSink(const UDPSink&) = delete;
  UDPSink& operator=(const UDPSink&) = delete;
  ~UDPSink() override { ::close(fd); }

  Status Write(std::string_view entry) override {
    for (;;) {
      const ssize_t n = ::send(fd, entry.data(), entry.size(), MSG_NOSIGNAL);
      // A datagram goes out whole or not at all, so n needs no comparison with the entry's size.
      // An error may be due to an earlier datagram: on a connected socket a refusal by the peer's
      // host is reported by a later call.
      if (n >= 0) return OkStatus();
      if (errno != EINTR) {
        return Status::Error(fmt::format("write udp {}: {}", address, errnoText(errno)));
      }
    }
  }

 private:
  const int fd;  // held for the life of the process
  const std::string address;
};

// "host:port" or "[v6host]:port" split into its parts; on error, why.
Status splitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) return Status::Error("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Status::Error("missing port in address");
    }
    // For [::1]:514 the bracket closes at 4: host is the three characters from 1, ::1, and port
    // starts at 6, 514.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return OkStatus();
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Status::Error("missing port in address");
  // ::1:514 without brackets could be split in more than one way, so it is refused; :514 passes
  // with an empty host.
  if (address.find(':') != colon) return Status::Error("too many colons in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return OkStatus();
}

Result<std::unique_ptr<Sink>> newUDPSink(const std::string& address) {
  std::string host;
  std::string port;
  if (Status split = splitHostPort(address, host, port); !split.ok()) {
    return Status::Error(fmt::format("dial udp {}: {}", address, split.message()));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE means the loopback address. A host
  // name may need a DNS lookup, so this call can block.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    return Status::Error(fmt::format("dial udp {}: {}", address, why));
  }
  int lastError = 0;
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      lastError = errno;
      ::close(fd);
      // The loop goes on while fd is negative, so a closed socket must not stay in fd; otherwise
      // the next address would not be tried.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Status::Error(fmt::format("dial udp {}: {}", address, errnoText(lastError)));
  return std::unique_ptr<Sink>(std::make_unique<UDPSink>(fd, address));
}

// An open descriptor with the device and inode that identify its file. It has no destructor:
// whoever holds it must close fd.
struct OpenFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// Creates the path's folder (with its parents, 0777 before the umask) when missing, then opens
// the file for appending, creating it 0644.
Result<OpenFile> openLogFile(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return Status::Error(fmt::format("stat {}: {}", folder.string(), errnoText(errno)));
      }
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) return Status::Error(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
    }
  }
  OpenFile file;
  // O_APPEND moves each write to the current end of the file, so writing goes on correctly after
  // another process appends or the file is truncated in place.
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file.fd < 0) return Status::Error(fmt::format("open {}: {}", path, errnoText(errno)));
  struct stat st {};
  // Asked of the descriptor, not the path, so the identity is that of the file really opened even
  // if the path is renamed meanwhile.
  if (::fstat(file.fd, &st) != 0) {
    const int error = errno;
    ::close(file.fd);
    return Status::Error(fmt::format("stat {}: {}", path, errnoText(error)));
  }
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return file;
}

// The file sink. The path check, any re-open and the write happen under one lock, so two
// threads never re-open at once and no handle is lost.
class FileWriter final : public Sink {
 public:
  FileWriter(std::string path, OpenFile opened) : filePath(std::move(path)), file(opened) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() override { ::close(file.fd); }

  Status Write(std::string_view entry) override {
    std::lock_guard lock(mutex);
    struct stat st {};
    // The path no longer names our file (removed, or moved away and perhaps replaced): open it
    // anew and let the old handle go.
    if (::stat(filePath.c_str(), &st) != 0 || st.st_dev != file.device || st.st_ino != file.inode) {
      Result<OpenFile> reopened = openLogFile(filePath);
      // The old handle stays in place when the path cannot be opened: this entry is not written to
      // the file, and the next Write tries the path again.
      if (!reopened.ok()) return reopened.status();
      ::close(file.fd);
      file = *reopened;
    }
    return writeAll(file.fd, entry, filePath);
  }

  Status Sync() override {
    std::lock_guard lock(mutex);
    if (::fsync(file.fd) != 0) {
      return Status::Error(fmt::format("sync {}: {}", filePath, errnoText(errno)));
    }
    return OkStatus();
  }

 private:
  std::mutex mutex;
  const std::string filePath;
  OpenFile file;  // guarded by mutex
};

// "<time> write error: <text>" on standard error, one write.
void reportWriteError(std::chrono::system_clock::time_point time, const Status& error) {
  const std::string line =
      fmt::format("{} write error: {}\n", detail::FormatTime(time), error.message());
  (void)writeAll(STDERR_FILENO, line, "/dev/stderr");
}

}  // namespace

std::string LevelName(int8_t level) {
  switch (level) {
    case -1:
      return "DEBUG";
    case 0:
      return "INFO";
    case 1:
      return "WARN";
    case 2:
      return "ERROR";
    case 3:
      return "DPANIC";
    case 4:
      return "PANIC";
    case 5:
      return "FATAL";
    default:
      return fmt::format("LEVEL({})", level);
  }
}

Field Err(std::string key, const Status& status) {
  if (status.ok()) return Null(std::move(key));
  return String(std::move(key), status.message());
}

Result<std::unique_ptr<Sink>> NewFileWriter(const std::string& path) {
  Result<OpenFile> opened = openLogFile(path);
  if (!opened.ok()) return opened.status();
  return std::unique_ptr<Sink>(std::make_unique<FileWriter>(path, *opened));
}

// Filled in by the public constructor and not changed afterwards, which is why loggers on several
// threads read it without a lock. The shared pointer keeps the sinks open until the last logger
// that uses them is gone.
struct Logger::Shared {
  int8_t level = 0;
  std::vector<std::unique_ptr<Sink>> sinks;
};

Logger::Logger(int8_t level, std::vector<std::unique_ptr<Sink>> sinks)
    : shared(std::make_shared<Shared>()) {
  shared->level = level;
  shared->sinks = std::move(sinks);
}

Logger::Logger(std::shared_ptr<Shared> shared, std::string name, std::vector<Field> context)
    : shared(std::move(shared)), name(std::move(name)), context(std::move(context)) {}

LoggerPtr Logger::Named(std::string childName) const {
  // The dot is added when both parts exist: a and b give a.b, while an empty part leaves the other
  // as it is.
  std::string full = name.empty() || childName.empty() ? name + childName : name + "." + childName;
  return LoggerPtr(new Logger(shared, std::move(full), context));
}

LoggerPtr Logger::With(std::vector<Field> fields) const {
  std::vector<Field> all = context;
  all.insert(all.end(), std::make_move_iterator(fields.begin()),
             std::make_move_iterator(fields.end()));
  return LoggerPtr(new Logger(shared, name, std::move(all)));
}

bool Logger::Enabled(Level level) const { return static_cast<int8_t>(level) >= shared->level; }

Status Logger::Sync() const {
  Status first;
  for (const auto& sink : shared->sinks) {
    Status status = sink->Sync();
    // A failure does not stop the round: later sinks are flushed too, and the first error is the
    // one returned.
    if (first.ok() && !status.ok()) first = status;
  }
  return first;
}

void Logger::Write(Level level, const std::source_location& loc, std::string_view message,
                   const std::vector<Field>& fields) const {
  WriteAt(level, loc.file_name(), loc.line(), message, fields);
}

void Logger::WriteAt(Level level, std::string_view file, uint32_t lineNumber,
                     std::string_view message, const std::vector<Field>& fields) const {
  // The log template checks this before formatting; it is checked again because Write and WriteAt
  // can be called directly.
  if (!Enabled(level)) return;
  detail::Entry entry;
  entry.Level = static_cast<int8_t>(level);
  entry.Time = std::chrono::system_clock::now();
  // The entry borrows its texts and vectors; they need to last until EncodeEntry returns a string
  // of its own.
  entry.Name = name;
  entry.File = file;
  entry.Line = lineNumber;
  entry.Message = message;
  entry.Context = &context;
  entry.Fields = &fields;
  const std::string line = detail::EncodeEntry(entry);
  for (const auto& sink : shared->sinks) {
    // The error goes straight to standard error, since logging it would lead back to the failing
    // sink. It carries the entry's own time, and the remaining sinks still get the line.
    if (Status status = sink->Write(line); !status.ok()) reportWriteError(entry.Time, status);
  }
}

// _exit runs no destructors or exit handlers, so threads still running do not meet destroyed
// objects. It does not flush stdio either, so the sinks are synced first; an error from that is
// ignored.
void Logger::exitAfterFatal() const {
  (void)Sync();
  ::_exit(1);
}

Result<LoggerPtr> NewLogger(const LoggerSettings& settings) {
  if (settings.WriteToFile && settings.FilePath.empty()) {
    return Status::Error("empty logs file path");
  }
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<StdoutSink>());
  if (!settings.UDPAddress.empty()) {
    Result<std::unique_ptr<Sink>> udp = newUDPSink(settings.UDPAddress);
    if (!udp.ok()) return udp.status();
    sinks.push_back(std::move(*udp));
  }
  if (settings.WriteToFile) {
    Result<std::unique_ptr<Sink>> file = NewFileWriter(settings.FilePath);
    // Returning early destroys sinks, and with it a UDP socket opened above is closed.
    if (!file.ok()) return file.status();
    sinks.push_back(std::move(*file));
  }
  return LoggerPtr(std::make_shared<Logger>(settings.Level, std::move(sinks)));
}

}  // namespace dmzproxy::logger
