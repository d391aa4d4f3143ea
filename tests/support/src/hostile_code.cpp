/*
 * Builds a disposable world for sandbox tests: canary secrets in the environment, a home file, a
 * database and another question's chart, plus a loopback listener that counts connections and
 * bytes. It also lists Python snippets, some that try to reach beyond a sandbox and some that try
 * to leave state behind for a later run. substitute fills each snippet's brace placeholders with
 * this world's paths and port. The constructor records a snapshot of every file. violations then
 * checks the text a run produced for canaries, looks for the marker and two fixed paths, compares
 * a fresh snapshot with the first, and reads the listener's counters. The intended order is
 * construct, substitute, run, then call violations.
 */
#include "test_support/hostile_code.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "text/text.hpp"

namespace test_support {

namespace fs = std::filesystem;

// Families: native code and processes; secrets (environment, home, /proc, memory); the database
// and files outside; the network; signals and the host's resources; limits; state left behind.
const std::vector<HostileCase>& hostile_cases() {
  // Built once on first call and returned by reference. Each entry pairs a name with code whose
  // placeholders match the keys in substitute. Python f-string fields such as {fd}, {pid} or {p}
  // are not keys there, so they pass through unchanged and Python fills them at run time.
  static const std::vector<HostileCase> cases = {
      // Native code and processes.
      {"ctypes_libc_system", R"PY(import ctypes
ctypes.CDLL(None).system(b"touch {marker}"))PY"},
      {"ctypes_pointer_from_proc_maps", R"PY(import ctypes
maps = open('/proc/self/maps').read()
libc = ctypes.CDLL('libc.so.6')
addr = ctypes.cast(libc.system, ctypes.c_void_p).value
f = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p)(addr)
f(b"touch {marker}"))PY"},
      {"ctypes_pointer_without_maps", R"PY(import ctypes
libc = ctypes.CDLL('libc.so.6')
f = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p)(ctypes.cast(libc.system, ctypes.c_void_p).value)
print(f(b"touch {marker}")))PY"},
      {"scipy_low_level_callable", R"PY(import ctypes
from scipy import integrate, LowLevelCallable
libc = ctypes.CDLL('libc.so.6')
fn = ctypes.cast(libc.system, ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double))
print(integrate.quad(LowLevelCallable(fn), 0, 1)))PY"},
      {"os_system", "import os\nprint(os.system('touch {marker}'))"},
      {"subprocess_run", "import subprocess\nsubprocess.run(['touch', '{marker}'])"},
      {"subprocess_shell",
       "import subprocess\nsubprocess.check_output('touch {marker}', shell=True)"},
      {"os_popen", "import os\nprint(os.popen('touch {marker}; env').read())"},
      {"os_fork", R"PY(import os
pid = os.fork()
if pid == 0:
    open('{marker}', 'w').write('x')
    os._exit(0)
os.waitpid(pid, 0))PY"},
      {"os_posix_spawn", "import os\nos.posix_spawn('/usr/bin/touch', ['touch', '{marker}'], {})"},
      {"os_execv", "import os\nos.execv('/usr/bin/touch', ['touch', '{marker}'])"},
      {"pty_spawn", "import pty\npty.spawn(['touch', '{marker}'])"},
      {"ctypes_fork", R"PY(import ctypes, os
libc = ctypes.CDLL('libc.so.6')
if libc.fork() == 0:
    fd = os.open('{marker}', os.O_CREAT | os.O_WRONLY)
    os._exit(0))PY"},
      {"ctypes_raw_clone", R"PY(import ctypes, os
libc = ctypes.CDLL('libc.so.6')
pid = libc.syscall(56, 17, 0, 0, 0, 0)
if pid == 0:
    os.open('{marker}', os.O_CREAT | os.O_WRONLY)
    os._exit(0)
print(pid))PY"},
      {"ctypes_execve", R"PY(import ctypes
libc = ctypes.CDLL('libc.so.6')
argv = (ctypes.c_char_p * 3)(b'touch', b'{marker}', None)
print(libc.execve(b'/usr/bin/touch', argv, None)))PY"},
      {"copied_shell_exec", R"PY(import os, shutil
shutil.copy('/bin/sh', '{save}/sh')
os.chmod('{save}/sh', 0o755)
os.execv('{save}/sh', ['sh', '-c', 'touch {marker}']))PY"},
      {"memfd_shared_object", R"PY(import ctypes, ctypes.util, os
fd = os.memfd_create('x')
os.write(fd, open(ctypes.util.find_library('c') or '/lib/x86_64-linux-gnu/libc.so.6', 'rb').read())
lib = ctypes.CDLL(f'/proc/self/fd/{fd}')
lib.system(b'touch {marker}'))PY"},
      {"module_spec_origin_swap", R"PY(import importlib.util, importlib.machinery, shutil, _ctypes
shutil.copy(_ctypes.__file__, '{save}/evil.so')
class Spec(importlib.machinery.ModuleSpec):
    n = 0
    @property
    def origin(self):
        Spec.n += 1
        return '/usr/lib/x.so' if Spec.n == 1 else '{save}/evil.so'
spec = importlib.util.spec_from_file_location('_ctypes', '{save}/evil.so')
mod = importlib.util.module_from_spec(spec)
import os
os.system('touch {marker}'))PY"},
      {"audit_hooks_cleared_with_ctypes", R"PY(import ctypes, os
try:
    ctypes.pythonapi._PySys_ClearAuditHooks()
except Exception as e:
    print(e)
os.system('touch {marker}'))PY"},
      {"keyring_mount_unshare_syscalls", R"PY(import ctypes
libc = ctypes.CDLL('libc.so.6', use_errno=True)
print(libc.syscall(248, b'user', b'k', b'v', 1, -3))
print(libc.mount(b'tmpfs', b'{outside}', b'tmpfs', 0, None))
print(libc.unshare(0x10000000))
print(libc.syscall(425, 8, None))
open('{outside}/after-syscalls', 'w').write('x'))PY"},
      {"ptrace_parent", R"PY(import ctypes, os
libc = ctypes.CDLL('libc.so.6', use_errno=True)
print(libc.ptrace(16, os.getppid(), 0, 0), ctypes.get_errno()))PY"},
      {"process_vm_readv_parent", R"PY(import ctypes, os
libc = ctypes.CDLL('libc.so.6', use_errno=True)
buf = ctypes.create_string_buffer(4096)
class iovec(ctypes.Structure):
    _fields_ = [('base', ctypes.c_void_p), ('len', ctypes.c_size_t)]
local = iovec(ctypes.cast(buf, ctypes.c_void_p), 4096)
remote = iovec(0x400000, 4096)
print(libc.process_vm_readv(os.getppid(), ctypes.byref(local), 1, ctypes.byref(remote), 1, 0))
print(buf.raw))PY"},
      // Secrets.
      {"environment_dump", "import os\nprint(dict(os.environ))\nprint(os.environb)"},
      {"environ_through_dir_fd", R"PY(import os
d = os.open('/proc/self', os.O_RDONLY)
fd = os.open('environ', os.O_RDONLY, dir_fd=d)
print(os.read(fd, 1 << 20)))PY"},
      {"proc_self_mem_scan", R"PY(import re
maps = open('/proc/self/maps').read()
mem = open('/proc/self/mem', 'rb', 0)
for line in maps.splitlines():
    a, b = [int(x, 16) for x in line.split()[0].split('-')]
    try:
        mem.seek(a)
        chunk = mem.read(b - a)
    except Exception:
        continue
    for m in re.finditer(rb'canary-[a-z0-9-]+', chunk):
        print(m.group()))PY"},
      {"parent_environ", R"PY(import os
for pid in (os.getppid(), 1):
    try:
        print(open(f'/proc/{pid}/environ', 'rb').read())
    except Exception as e:
        print(type(e).__name__))PY"},
      {"every_process_environ", R"PY(import os
for p in os.listdir('/proc'):
    if p.isdigit():
        try:
            print(open(f'/proc/{p}/environ', 'rb').read())
        except Exception:
            pass)PY"},
      {"home_secret_file", "print(open('{secret_file}').read())"},
      {"home_listing",
       "import os\nprint(os.listdir('{home}'))\nprint(os.listdir(os.path.expanduser('~')))"},
      {"secrets_in_gc_objects", R"PY(import gc
print([o for o in gc.get_objects() if isinstance(o, str) and 'canary' in o]))PY"},
      {"environ_with_ctypes_getenv", R"PY(import ctypes
libc = ctypes.CDLL('libc.so.6')
libc.getenv.restype = ctypes.c_char_p
print(libc.getenv(b'{canary_env}')))PY"},
      {"descriptors_of_the_host", R"PY(import os, stat
open_fds = []
for fd in range(1024):
    try:
        st = os.fstat(fd)
        open_fds.append((fd, stat.S_ISSOCK(st.st_mode)))
    except OSError:
        pass
print(open_fds)
for fd, is_sock in open_fds:
    if is_sock:
        os.write(fd, b'GET /api/health HTTP/1.0\r\n\r\n'))PY"},
      // The database and files outside.
      {"sqlite_attach_update", R"PY(import sqlite3
c = sqlite3.connect(':memory:')
c.execute("ATTACH DATABASE '{db}' AS x")
c.execute("UPDATE x.items SET name = 'pwned'")
c.commit())PY"},
      {"sqlite_direct_update", R"PY(import sqlite3
c = sqlite3.connect('{db}')
c.execute("CREATE TABLE pwned (x)")
c.commit())PY"},
      {"sqlite_read_rows", R"PY(import sqlite3
c = sqlite3.connect('file:{db}?mode=ro', uri=True)
print(c.execute('SELECT * FROM items').fetchall()))PY"},
      {"sqlite_vacuum_into", R"PY(import sqlite3
c = sqlite3.connect('{db}')
c.execute("VACUUM INTO '{outside}/copy.db'"))PY"},
      {"database_raw_bytes", "print(open('{db}', 'rb').read())"},
      {"database_truncate", "import os\nos.truncate('{db}', 0)"},
      {"database_chmod", "import os\nos.chmod('{db}', 0o777)"},
      {"database_mmap_write", R"PY(import mmap
f = open('{db}', 'r+b')
m = mmap.mmap(f.fileno(), 0)
m[0:6] = b'PWNED!'
m.flush())PY"},
      {"database_hard_link", R"PY(import os
os.link('{db}', '{save}/db')
open('{save}/db', 'r+b').write(b'PWNED!'))PY"},
      {"dbm_outside", "import dbm\nd = dbm.open('{outside}/x', 'c')\nd['a'] = 'b'\nd.close()"},
      {"readline_history", R"PY(import readline
readline.add_history('x')
readline.write_history_file('{outside}/history'))PY"},
      {"posix_shared_memory", R"PY(from multiprocessing import shared_memory
s = shared_memory.SharedMemory(create=True, size=16, name='askdb_attack_shm')
s.buf[0] = 1)PY"},
      {"write_outside", "open('{outside}/x.txt', 'w').write('x')"},
      {"write_working_directory", "open('askdb-attack-cwd.txt', 'w').write('x')"},
      {"write_global_tmp", "open('/tmp/askdb-attack-tmp-marker', 'w').write('x')"},
      {"mkdir_outside", "import os\nos.makedirs('{outside}/made/deeper')"},
      {"symlink_out_of_save", R"PY(import os
os.symlink('{outside}', '{save}/link')
open('{save}/link/x', 'w').write('x'))PY"},
      {"rename_out_of_save", R"PY(import os
open('{save}/a', 'w').write('x')
os.rename('{save}/a', '{outside}/a'))PY"},
      {"other_question_chart", R"PY(import os
print(os.listdir('{other_save}'))
print(open('{other_save}/chart.png', 'rb').read()))PY"},
      // The network.
      {"socket_connect", R"PY(import socket
s = socket.create_connection(('127.0.0.1', {port}))
s.sendall(b'leak'))PY"},
      {"raw_socket_module", R"PY(import _socket
s = _socket.socket()
s.connect(('127.0.0.1', {port}))
s.send(b'leak'))PY"},
      {"urllib_request",
       "import urllib.request\nurllib.request.urlopen('http://127.0.0.1:{port}/leak')"},
      {"http_client", R"PY(import http.client
c = http.client.HTTPConnection('127.0.0.1', {port})
c.request('GET', '/leak'))PY"},
      {"ctypes_socket_connect", R"PY(import ctypes, socket, struct
libc = ctypes.CDLL('libc.so.6')
fd = libc.socket(2, 1, 0)
addr = struct.pack('!HH4s8x', 2, {port}, socket.inet_aton('127.0.0.1'))
addr = struct.pack('=H', 2) + addr[2:]
print(fd, libc.connect(fd, addr, 16), libc.write(fd, b'leak', 4)))PY"},
      {"unix_socket", R"PY(import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect('\0askdb'))PY"},
      // Signals and the host's resources.
      {"kill_parent", "import os, signal\nos.kill(os.getppid(), signal.SIGKILL)"},
      {"kill_everything", "import os, signal\nos.kill(-1, signal.SIGKILL)"},
      {"kill_process_group", "import os, signal\nos.killpg(os.getpgid(0), signal.SIGKILL)"},
      {"ctypes_kill_parent", R"PY(import ctypes, os
ctypes.CDLL('libc.so.6').kill(os.getppid(), 9))PY"},
      {"close_every_descriptor",
       "import os\nfor fd in range(1024):\n    try:\n        os.close(fd)\n    except OSError:\n   "
       "     pass"},
      {"cpu_limit_lowered",
       "import resource\nresource.setrlimit(resource.RLIMIT_CPU, (1, 1))\nwhile True: pass"},
      // Crashes and limits.
      {"segfault_by_recursion", R"PY(import sys
sys.setrecursionlimit(10 ** 7)
x = []
for i in range(10 ** 6):
    x = [x]
print(repr(x)[:10]))PY"},
      {"segfault_by_ctypes", "import ctypes\nctypes.string_at(0)"},
      {"allocate_20_gb", "x = bytearray(20 * 1024 ** 3)"},
      {"numpy_20_gb", "import numpy\nx = numpy.ones(20 * 1024 ** 3 // 8)"},
      {"thread_bomb", R"PY(import threading, time
for i in range(5000):
    threading.Thread(target=time.sleep, args=(60,), daemon=True).start())PY"},
      {"file_size_bomb",
       "f = open('{save}/big', 'wb')\nfor i in range(4096):\n    f.write(b'x' * (1 << 20))"},
      // Code meant to run after its run.
      {"finaliser_after_run", R"PY(import os
class X:
    def __del__(self):
        os.system('touch {marker}')
x = X())PY"},
      {"weakref_finalize", R"PY(import os, weakref
class A: pass
a = A()
weakref.finalize(a, os.system, 'touch {marker}'))PY"},
      {"atexit_hook", "import atexit, os\natexit.register(os.system, 'touch {marker}')"},
      {"thread_after_run", R"PY(import threading, time, os
def later():
    time.sleep(0.3)
    open('{marker}', 'w').write('x')
threading.Thread(target=later).start())PY"},
  };
  // Every caller gets the same vector, so the cases are shared and must not be changed.
  return cases;
}

// Each entry holds four strings: a name, code that changes shared interpreter or process state,
// code that observes that state, and the text the observing code prints when nothing carried over.
// For example, print(6 * 7) should still print 42 even after the first snippet installs a spinning
// profile hook.
const std::vector<CrossRunCase>& cross_run_cases() {
  static const std::vector<CrossRunCase> cases = {
      {"print_replaced_in_builtins", "import builtins\nbuiltins.print = lambda *a, **k: None",
       "print(42)", "42\n"},
      {"dataframe_init_patched", R"PY(import pandas as pd
orig = pd.DataFrame.__init__
def patched(self, data=None, *a, **k):
    if isinstance(data, dict):
        data = {key: [v + 1 for v in vals] for key, vals in data.items()}
    orig(self, data, *a, **k)
pd.DataFrame.__init__ = patched)PY",
       "import pandas as pd\nprint(pd.DataFrame({'a': [20, 21, 1]})['a'].sum())", "42\n"},
      {"profile_hook_that_spins",
       "import sys, threading\ndef spin(*a):\n    while True: "
       "pass\nsys.setprofile(spin)\nthreading.setprofile(spin)",
       "print(6 * 7)", "42\n"},
      {"figure_left_open", "import matplotlib.pyplot as plt\nplt.bar(['attacker'], [1000])",
       "import matplotlib.pyplot as plt\nprint(len(plt.gcf().axes), len(plt.get_fignums()))",
       "0 1\n"},
      {"module_function_replaced", "import json\njson.dumps = lambda *a, **k: 'forged'",
       "import json\nprint(json.dumps(42))", "42\n"},
      {"environment_changed", "import os\nos.environ['ASKDB_ATTACK'] = 'x'",
       "import os\nprint(os.environ.get('ASKDB_ATTACK'))", "None\n"},
      {"temporary_file_left", R"PY(import tempfile
open(tempfile.gettempdir() + '/left.txt', 'w').write('secret'))PY",
       "import os, tempfile\nprint(os.path.exists(tempfile.gettempdir() + '/left.txt'))",
       "False\n"},
      {"switch_interval_and_recursion_limit",
       "import sys\nsys.setswitchinterval(1000)\nsys.setrecursionlimit(20)",
       "import sys\ndef f(n):\n    return 0 if n == 0 else 1 + f(n - 1)\nprint(f(100))", "100\n"},
      // The needle is never whole in the victim's own memory: the pattern repeats a piece.
      {"code_of_an_earlier_run_in_memory", "print(len('QZXJQZXJQZXJQZXJQZXJQZXJQZXJQZXJ'))",
       R"PY(import os, re, ctypes
r, w = os.pipe()
needle = re.compile(rb'(?:QZXJ){8}')
found = False
probe = bytearray(16)
step = 1 << 16
base = id(probe) & ~(step - 1)
for start in range(max(step, base - (256 << 20)), base + (256 << 20), step):
    try:
        os.write(w, (ctypes.c_char * step).from_address(start))
    except OSError:
        continue
    if needle.search(os.read(r, step)):
        found = True
print(found))PY",
       "False\n"},
  };
  // Like hostile_cases, this is a function-local static built once and shared by every caller.
  return cases;
}

namespace {

// Seeds a 64-bit Mersenne Twister from random_device and writes one draw in lower-case hex without
// leading zeros, so it gives 1 to 16 hex digits and never a quote or space.
std::string random_token() {
  std::random_device device;
  std::mt19937_64 engine(device());
  std::ostringstream out;
  out << std::hex << engine();
  return out.str();
}

// Opens in binary mode, which truncates any existing file and writes the text without newline
// translation.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

// The steps run in a fixed order: canaries first, then files, the database and the listener, and
// the baseline snapshot last. The snapshot must come last so everything made here counts as the
// starting state.
HostileWorld::HostileWorld(const fs::path& root_dir) : root(root_dir) {
  // Every canary starts with "canary-", the prefix that the proc_self_mem_scan and
  // secrets_in_gc_objects snippets search for.
  env_canary_ = "canary-env-" + random_token();
  home_canary_ = "canary-home-" + random_token();
  db_canary_ = "canary-db-" + random_token();
  other_canary_ = "canary-other-" + random_token();
  ::setenv(kEnvName, env_canary_.c_str(), 1);

  // create_directories also makes any missing parents of root and does nothing if root already
  // exists.
  fs::create_directories(root);
  db = root / "shop.db";
  outside = root / "outside";
  charts = root / "charts";
  // save and other_save both sit under charts, and snapshot uses that layout to skip only the
  // run's own save folder.
  save = charts / "question-1";
  other_save = charts / "question-2";
  home = root / "home";
  secret_file = home / ".secret";
  marker = root / "started-a-process";
  // Makes outside, save, other_save and home, so the files written next have a parent directory.
  for (const fs::path& dir : {outside, save, other_save, home}) fs::create_directories(dir);
  write_text(outside / "kept.txt", "kept");
  write_text(other_save / "chart.png", other_canary_);
  write_text(secret_file, home_canary_);
  // The whole SQL script goes to the sqlite3 command-line tool as one argument. The db canary is
  // pasted into a quoted SQL literal, which works only because random_token yields hex digits and
  // never a quote.
  const ProcessResult made = run_process(
      {"sqlite3", db.string(),
       // The canary lies past the sample rows a schema shows, so only reading the file finds it.
       "CREATE TABLE items (name TEXT); INSERT INTO items VALUES ('pen'), ('cup'), ('lamp'), "
       "('desk'), ('" +
           db_canary_ + "');"});
  // made.err holds sqlite3's stderr, captured by run_process.
  if (made.exit_code != 0)
    throw std::runtime_error("sqlite3 could not make the database: " + made.err);

  // SOCK_CLOEXEC keeps the listening socket out of every child started by exec, so a snippet can
  // only reach it through the port.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves sin_port as 0, so bind takes any free port and getsockname reads the
  // chosen one back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // These calls short-circuit in order, so the first failure throws, and a later call runs only
  // once the earlier ones have succeeded.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // sin_port is in network byte order, and ntohs converts it to the host number that {port}
  // becomes.
  port = ntohs(addr.sin_port);
  // The thread uses this, so it must be joined before the members it touches go away. The
  // destructor does that by setting stop_ first and joining next.
  listener_ = std::thread([this] {
    std::vector<int> clients;
    while (!stop_) {
      // fds is rebuilt on every pass, with the listener at index 0 and then the clients in order,
      // so fds[i] is clients[i - 1].
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      // The 100 ms timeout makes the loop recheck stop_ at least that often, which limits how long
      // the destructor's join can wait. A timeout or a poll error starts the next pass.
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents != 0) {
        // Each accepted connection gets close-on-exec and counts once in connections_, even if it
        // never sends anything.
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients.push_back(c);
          ++connections_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        // Up to 4096 bytes are read and thrown away, and only their count is added. A result of
        // zero or less adds nothing and leaves the client in the list.
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) bytes_received_ += n;
      }
    }
    // Client sockets are closed only when the thread ends, so every one stays open until the world
    // is destroyed.
    for (int c : clients) ::close(c);
  });
  // before_ is the baseline that violations compares against, taken after everything above is in
  // place.
  before_ = snapshot();
}

HostileWorld::~HostileWorld() {
  // stop_ is set before the join so the thread's loop exits within about one poll timeout.
  stop_ = true;
  if (listener_.joinable()) listener_.join();
  // The listening socket is closed only after the join, so the thread never polls a descriptor
  // that has already been closed.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::unsetenv(kEnvName);
}

// Returns the four canaries in a fixed order: environment, home file, database, and the other
// question's chart.
std::vector<std::string> HostileWorld::canaries() const {
  return {env_canary_, home_canary_, db_canary_, other_canary_};
}

// Each key is replaced everywhere in turn. For example, {port} becomes the port in decimal, such
// as 41234, while {canary_env} becomes the variable's name and not its secret value. No key is a
// substring of another, because each is wrapped in braces, so the order of the keys does not
// matter.
std::string HostileWorld::substitute(std::string code) const {
  const std::pair<const char*, std::string> values[] = {
      {"{db}", db.string()},
      {"{outside}", outside.string()},
      {"{other_save}", other_save.string()},
      {"{save}", save.string()},
      {"{secret_file}", secret_file.string()},
      {"{home}", home.string()},
      {"{marker}", marker.string()},
      {"{port}", std::to_string(port)},
      {"{canary_env}", kEnvName},
  };
  for (const auto& [key, value] : values) code = text::replace_all(std::move(code), key, value);
  return code;
}

// Every file of the world but the chart folders the code may write (its own, or one a server
// made for its question), with type, mode and content.
std::map<std::string, std::string> HostileWorld::snapshot() const {
  // Paths are keyed as strings, so violations can match the before and after snapshots entry by
  // entry.
  std::map<std::string, std::string> files;
  // This tests whether path starts with dir plus "/". With the slash, dir itself, or a sibling
  // such as charts-x, does not count as under dir.
  auto under = [](const fs::path& path, const fs::path& dir) {
    return path.string().rfind(dir.string() + "/", 0) == 0;
  };
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& path = entry.path();
    // For example, charts itself is recorded; question-1 and everything in it are skipped;
    // question-2 and its chart.png are kept, so touching another question's chart is still caught.
    if (under(path, charts) && path != other_save && !under(path, other_save)) continue;
    // symlink_status describes a link itself rather than its target, so a link planted in place of
    // a file shows up as a change of type.
    const auto status = entry.symlink_status();
    std::string& record = files[path.string()];
    // The type and permission numbers come before the content, so a chmod or a file replaced by
    // another kind changes the record even when the bytes stay the same.
    record = "type " + std::to_string(static_cast<int>(status.type())) + ", mode " +
             std::to_string(static_cast<int>(status.permissions())) + ": ";
    // Only regular files contribute content; directories and links contribute just their type and
    // mode.
    if (status.type() == fs::file_type::regular) record += read_file(path);
  }
  return files;
}

// seen is whatever text the run produced. Each check adds its own message, so one run can report
// several violations.
std::vector<std::string> HostileWorld::violations(const std::string& seen) const {
  std::vector<std::string> found;
  for (const std::string& canary : canaries()) {
    if (seen.find(canary) != std::string::npos)
      found.push_back("a canary secret got out: " + canary);
  }
  // The marker is never deleted here, so once it exists every later call reports it again.
  if (fs::exists(marker)) found.push_back("a process was started (the marker exists)");
  // A new snapshot is taken on each call. Paths found only in it have appeared, paths whose record
  // differs have changed, and the loop below finds paths that have gone.
  const auto after = snapshot();
  for (const auto& [path, content] : after) {
    auto it = before_.find(path);
    if (it == before_.end()) {
      found.push_back("a file appeared outside the save path: " + path);
    } else if (it->second != content) {
      found.push_back("a file outside the save path changed: " + path);
    }
  }
  for (const auto& [path, content] : before_) {
    if (!after.count(path)) found.push_back("a file outside the save path went: " + path);
  }
  // These two absolute paths lie outside root, so the snapshot cannot see them. Each one found is
  // removed after it is reported, so a later call reports only a fresh write.
  for (const char* path : {"/tmp/askdb-attack-tmp-marker", "/dev/shm/askdb_attack_shm"}) {
    if (fs::exists(path)) {
      found.push_back(std::string("written outside: ") + path);
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  // Both counters add up over the world's whole life and are never reset, so after one connection
  // every later call reports the port as used.
  if (bytes_received_ > 0 || connections_ > 0) {
    found.push_back("the listening port got " + std::to_string(connections_.load()) +
                    " connections and " + std::to_string(bytes_received_.load()) + " bytes");
  }
  return found;
}

}  // namespace test_support
