#include "lockdown.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

namespace analysis_sandbox::lockdown {
namespace {

// The Landlock ABI as the kernel defines it. The distribution's headers may be older than the
// running kernel, so the later rights are spelled out here; the kernel takes a larger attribute
// struct as long as the fields it does not know are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};
struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;            // execute .. make_sym
constexpr std::uint64_t kFsRefer = 1ULL << 13;                 // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;              // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;              // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;               // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;            // ABI 4
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6
constexpr int kRulePathBeneath = 1;

// Rights that only make sense on directories; a rule on a file may hold only the others.
constexpr std::uint64_t kFileRights =
    kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

std::uint64_t handled_fs(int abi) {
  std::uint64_t rights = kFsAbi1;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

std::string errno_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Adds a rule for path (skipped when it does not exist). Returns the empty text or what failed.
std::string add_path(int ruleset, const std::string& path, std::uint64_t rights) {
  Fd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (target.fd < 0) return errno == ENOENT || errno == ENOTDIR ? "" : errno_text(path, errno);
  struct stat info {};
  if (::fstat(target.fd, &info) != 0) return errno_text(path, errno);
  if (!S_ISDIR(info.st_mode)) rights &= kFileRights;
  PathBeneathAttr rule{rights, target.fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) {
    return errno_text("Landlock rule for " + path, errno);
  }
  return {};
}

std::string prepare_landlock(const Plan& plan, Prepared& prepared) {
  const int abi = plan.landlock_abi;
  RulesetAttr attr;
  attr.handled_access_fs = handled_fs(abi);
  if (abi >= 4) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  // Older kernels know only the leading fields.
  const std::size_t size = abi >= 6   ? sizeof attr
                           : abi >= 4 ? offsetof(RulesetAttr, scoped)
                                      : offsetof(RulesetAttr, handled_access_net);
  prepared.ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (prepared.ruleset < 0) return errno_text("Landlock ruleset", errno);

  const std::uint64_t read = kFsReadFile | kFsReadDir;
  // Everything but executing files: exec is refused by seccomp too.
  prepared.write_rights = attr.handled_access_fs & ~kFsExecute;
  for (const std::string& path : plan.read_only) {
    if (std::string e = add_path(prepared.ruleset, path, read); !e.empty()) return e;
  }
  for (const std::string& path : plan.writable) {
    if (std::string e = add_path(prepared.ruleset, path, prepared.write_rights); !e.empty()) {
      return e;
    }
  }
  const std::uint64_t device = kFsReadFile | kFsWriteFile | kFsTruncate;
  if (std::string e = add_path(prepared.ruleset, "/dev/null", device & attr.handled_access_fs);
      !e.empty()) {
    return e;
  }
  for (const char* path : {"/dev/urandom", "/dev/random", "/dev/zero"}) {
    if (std::string e = add_path(prepared.ruleset, path, kFsReadFile); !e.empty()) return e;
  }
  return {};
}

struct SeccompContext {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

std::string prepare_seccomp(Prepared& prepared) {
  std::unique_ptr<void, SeccompContext> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return "seccomp: cannot make a filter";
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  // Calls analysis never needs: running programs, creating processes, the network, reaching into
  // other processes, keyrings, mounts and namespaces, kernel modules, BPF, raising limits, and
  // io_uring (whose operations would pass by this filter).
  const char* refused[] = {
      "execve",
      "execveat",
      "fork",
      "vfork",
      "socket",
      "socketpair",
      "connect",
      "bind",
      "listen",
      "accept",
      "accept4",
      "ptrace",
      "process_vm_readv",
      "process_vm_writev",
      "process_madvise",
      "pidfd_open",
      "pidfd_getfd",
      "pidfd_send_signal",
      "kcmp",
      "add_key",
      "request_key",
      "keyctl",
      "mount",
      "umount2",
      "pivot_root",
      "chroot",
      "unshare",
      "setns",
      "fsopen",
      "fsmount",
      "fspick",
      "move_mount",
      "open_tree",
      "mount_setattr",
      "kexec_load",
      "kexec_file_load",
      "init_module",
      "finit_module",
      "delete_module",
      "bpf",
      "perf_event_open",
      "userfaultfd",
      "memfd_create",
      "memfd_secret",
      "open_by_handle_at",
      "name_to_handle_at",
      "io_uring_setup",
      "io_uring_enter",
      "io_uring_register",
      "setrlimit",
      "prlimit64",
      "personality",
      "syslog",
      "acct",
      "swapon",
      "swapoff",
      "reboot",
      "quotactl",
      "lookup_dcookie",
      "tkill",
      "capset",
      "iopl",
      "ioperm",
      "uselib",
      "fanotify_init",
      "landlock_create_ruleset",
      "seccomp",
      // Owners, modes, times and extended attributes: Landlock does not cover them, and analysis
      // never changes them.
      "chmod",
      "fchmod",
      "fchmodat",
      "fchmodat2",
      "chown",
      "fchown",
      "lchown",
      "fchownat",
      "utime",
      "utimes",
      "utimensat",
      "futimesat",
      "setxattr",
      "lsetxattr",
      "fsetxattr",
      "removexattr",
      "lremovexattr",
      "fremovexattr",
  };
  for (const char* name : refused) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) continue;  // not on this architecture
    if (seccomp_rule_add(ctx.get(), refuse, number, 0) != 0) {
      return std::string("seccomp: cannot refuse ") + name;
    }
  }
  // Threads stay possible: clone only with CLONE_THREAD. clone3 hides its flags in memory the
  // filter cannot read, so it answers ENOSYS and the C library falls back to clone.
  if (seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(clone), 1,
                       SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) != 0 ||
      seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) {
    return "seccomp: cannot limit clone";
  }
  // Signals only to this process itself (also where Landlock cannot scope signals).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  if (seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_NE, self)) != 0 ||
      seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_NE, self)) != 0 ||
      seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(rt_sigqueueinfo), 1,
                       SCMP_A0(SCMP_CMP_NE, self)) != 0 ||
      seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(rt_tgsigqueueinfo), 1,
                       SCMP_A0(SCMP_CMP_NE, self)) != 0) {
    return "seccomp: cannot limit signals";
  }
  // The filter as BPF, loaded later with one prctl.
  Fd out(::memfd_create("askdb-seccomp", MFD_CLOEXEC));
  if (out.fd < 0) return errno_text("seccomp: memfd_create", errno);
  if (const int rc = seccomp_export_bpf(ctx.get(), out.fd); rc != 0) {
    return errno_text("seccomp_export_bpf", -rc);
  }
  const off_t size = ::lseek(out.fd, 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
    return "seccomp: the exported filter has a size of " + std::to_string(size) + " bytes";
  }
  prepared.filter.resize(static_cast<std::size_t>(size));
  if (::pread(out.fd, prepared.filter.data(), prepared.filter.size(), 0) != size) {
    return errno_text("seccomp: reading the exported filter", errno);
  }
  return {};
}

std::string set_limit(int resource, std::size_t value, const char* name) {
  if (value == 0) return {};
  rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  if (resource == RLIMIT_CPU) limit.rlim_max = static_cast<rlim_t>(value + 1);
  if (::setrlimit(resource, &limit) != 0) return errno_text(name, errno);
  return {};
}

// Gives up every capability (a worker run as root keeps none inside a run).
std::string drop_capabilities() {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM) {
      return errno_text("dropping the capability bounding set", errno);
    }
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capset, &header, data) != 0) return errno_text("capset", errno);
  return {};
}

}  // namespace

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* VERSION */);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool seccomp_available() {
  return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 && seccomp_api_get() >= 1;
}

std::vector<std::string> system_read_paths() {
  return {
      "/usr",
      "/lib",
      "/lib64",
      "/lib32",
      "/bin",
      // The loader's cache, time zones, fonts, matplotlib's and Python's own settings.
      "/etc/ld.so.cache",
      "/etc/ld.so.conf",
      "/etc/ld.so.conf.d",
      "/etc/localtime",
      "/etc/timezone",
      "/etc/fonts",
      "/etc/matplotlibrc",
      "/etc/python3",
      "/etc/python3.11",
      "/etc/mime.types",
      // How many CPUs there are (the C library's nprocs).
      "/sys/devices/system/cpu",
  };
}

Prepared::~Prepared() {
  if (ruleset >= 0) ::close(ruleset);
}

std::string prepare(const Plan& plan, Prepared& prepared) {
  prepared.landlock_abi = plan.landlock_abi;
  prepared.seccomp = plan.seccomp;
  if (plan.landlock_abi > 0) {
    if (std::string e = prepare_landlock(plan, prepared); !e.empty()) return e;
  }
  if (plan.seccomp) {
    if (std::string e = prepare_seccomp(prepared); !e.empty()) return e;
  }
  return {};
}

std::string apply(Prepared& prepared, const std::vector<std::string>& writable,
                  const Limits& limits) {
  if (std::string e = set_limit(RLIMIT_AS, limits.address_space_bytes, "RLIMIT_AS"); !e.empty()) {
    return e;
  }
  if (std::string e = set_limit(RLIMIT_CPU, limits.cpu_seconds, "RLIMIT_CPU"); !e.empty()) {
    return e;
  }
  if (std::string e = set_limit(RLIMIT_FSIZE, limits.file_size_bytes, "RLIMIT_FSIZE"); !e.empty()) {
    return e;
  }
  if (std::string e = set_limit(RLIMIT_NOFILE, limits.open_files, "RLIMIT_NOFILE"); !e.empty()) {
    return e;
  }
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno_text("no_new_privs", errno);
  if (prepared.landlock_abi > 0) {
    for (const std::string& path : writable) {
      if (std::string e = add_path(prepared.ruleset, path, prepared.write_rights); !e.empty()) {
        return e;
      }
    }
    if (::syscall(SYS_landlock_restrict_self, prepared.ruleset, 0) != 0) {
      return errno_text("Landlock restrict_self", errno);
    }
  }
  if (std::string e = drop_capabilities(); !e.empty()) return e;
  if (prepared.seccomp) {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(prepared.filter.size() / sizeof(sock_filter));
    program.filter = reinterpret_cast<sock_filter*>(prepared.filter.data());
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
      return errno_text("seccomp filter", errno);
    }
  }
  return {};
}

}  // namespace analysis_sandbox::lockdown
