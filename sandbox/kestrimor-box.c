// kestrimor-box: starts bubblewrap for the build script so that image code is boxed in by
// more than one wall, each of which holds on its own:
//   - no descriptor of ours reaches the box (everything above 2 is closed first);
//   - a fresh session keyring, so the caller's keys are out of sight;
//   - root of a user namespace of its own, mapped one to one onto the host's ids, so the
//     capabilities it keeps count only inside (no file handles, host keyrings, mounts, modules);
//   - a syscall filter (below) handed to bwrap --seccomp;
//   - inside the box, before the command runs, the bounding, inheritable and ambient sets are
//     cut down to the capabilities the package tools need (bwrap leaves the bounding set alone).
//
//   kestrimor-box [--no-userns] [--net=none|user|host] BWRAP-OPTION... -- COMMAND...
//   kestrimor-box --check           exit 0 when a user namespace can be set up here
//   kestrimor-box --init -- COMMAND (run by bwrap inside the box)
//
// Exit status 125: the box could not be set up (the reason on standard error).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// What image code keeps of root's powers: enough for dpkg, maintainer scripts (setcap among
// them) and initramfs tools. Not CAP_DAC_READ_SEARCH (file handles), mknod, mounts, modules,
// raw I/O or network administration. Each with the name bwrap takes.
#define CAP(name) \
  { name, #name }
static const struct {
  int cap;
  const char* name;
} kKeptCaps[] = {
    CAP(CAP_CHOWN),      CAP(CAP_DAC_OVERRIDE), CAP(CAP_FOWNER),
    CAP(CAP_FSETID),     CAP(CAP_KILL),         CAP(CAP_SETGID),
    CAP(CAP_SETUID),     CAP(CAP_SETFCAP),      CAP(CAP_NET_BIND_SERVICE),
    CAP(CAP_SYS_CHROOT), CAP(CAP_AUDIT_WRITE),
};
#undef CAP

// Calls image code never makes to build an image, refused with EPERM: at least what the
// usual container runtimes refuse. Names unknown on an architecture are skipped.
static const char* const kDenied[] = {
    // file handles reach past any bind mount
    "open_by_handle_at",
    "name_to_handle_at",
    // the kernel keyrings
    "keyctl",
    "add_key",
    "request_key",
    // namespaces and mounts
    "unshare",
    "setns",
    "mount",
    "umount",
    "umount2",
    "pivot_root",
    "open_tree",
    "move_mount",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "mount_setattr",
    // kernel code and state
    "init_module",
    "finit_module",
    "delete_module",
    "create_module",
    "query_module",
    "get_kernel_syms",
    "kexec_load",
    "kexec_file_load",
    "bpf",
    "perf_event_open",
    "userfaultfd",
    "lookup_dcookie",
    "syslog",
    "acct",
    "swapon",
    "swapoff",
    "reboot",
    "quotactl",
    "quotactl_fd",
    "nfsservctl",
    "sysfs",
    "_sysctl",
    "uselib",
    "ustat",
    "vm86",
    "vm86old",
    "iopl",
    "ioperm",
    // the clock and other processes' memory
    "settimeofday",
    "stime",
    "clock_settime",
    "clock_adjtime",
    "process_vm_readv",
    "process_vm_writev",
    "kcmp",
};

// Personality flags that weaken the process (no ASLR, executable data, page zero mapped…).
static const unsigned long kDeniedPersonality[] = {0x0040000, 0x0080000, 0x0100000, 0x0200000, 0x0400000,
                                                   0x0800000, 0x1000000, 0x2000000, 0x4000000, 0x8000000};

static const unsigned long kNamespaceFlags[] = {CLONE_NEWUSER, CLONE_NEWNS,  CLONE_NEWPID,   CLONE_NEWNET,
                                                CLONE_NEWUTS,  CLONE_NEWIPC, CLONE_NEWCGROUP};

#define BOX_INIT "/run/kestrimor-box"
// Where the package step's network finds the host's resolver (the build script's BOX_DNS).
#define BOX_DNS "169.254.1.1"

static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("kestrimor-box: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(125);
}

static void close_above_stderr(void) {
  if (close_range(3, ~0U, 0) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 65536); ++fd) close((int)fd);
}

// The filter as a BPF program in a memory file, for bwrap --seccomp.
static int seccomp_fd(void) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) die("cannot create the syscall filter");
    // Every ABI the kernel runs for us, or the 32-bit calls would slip past the filter.
#if defined(__x86_64__)
  seccomp_arch_add(ctx, SCMP_ARCH_X86);
  seccomp_arch_add(ctx, SCMP_ARCH_X32);
#elif defined(__aarch64__)
  seccomp_arch_add(ctx, SCMP_ARCH_ARM);
#endif
  for (size_t i = 0; i < sizeof kDenied / sizeof *kDenied; ++i) {
    int nr = seccomp_syscall_resolve_name(kDenied[i]);
    if (nr == __NR_SCMP_ERROR) continue;
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0);
    if (rc < 0 && rc != -EDOM) die("cannot filter %s: %s", kDenied[i], strerror(-rc));
  }
  // clone: no new namespaces; clone3 hides its flags in memory, so it is reported missing and
  // the C library falls back to clone.
  for (size_t i = 0; i < sizeof kNamespaceFlags / sizeof *kNamespaceFlags; ++i) {
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, kNamespaceFlags[i], kNamespaceFlags[i])) < 0)
      die("cannot filter clone");
  }
  if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) < 0) die("cannot filter clone3");
  // personality: the flag set, but not the query (0xffffffff, bit 31 set).
  for (size_t i = 0; i < sizeof kDeniedPersonality / sizeof *kDeniedPersonality; ++i) {
    unsigned long f = kDeniedPersonality[i];
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(personality), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, f | 0x80000000UL, f)) < 0)
      die("cannot filter personality");
  }
  // Typing into a terminal that another process reads.
  unsigned long ioctls[] = {TIOCSTI, TIOCLINUX};
  for (size_t i = 0; i < 2; ++i) {
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                         SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffUL, ioctls[i])) < 0)
      die("cannot filter ioctl");
  }
  int fd = memfd_create("kestrimor-seccomp", 0);
  if (fd < 0) die("cannot create the filter's file: %s", strerror(errno));
  if (seccomp_export_bpf(ctx, fd) < 0) die("cannot write the syscall filter");
  seccomp_release(ctx);
  if (lseek(fd, 0, SEEK_SET) != 0) die("cannot rewind the filter's file");
  return fd;
}

static void write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) _exit(10);
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  if (n != (ssize_t)strlen(text)) _exit(11);
}

// Moves this process into a user namespace of its own (and, for net "user", a network
// namespace of its own; for "none" bwrap makes one). Its maps are written from outside by a child that stays
// in ours: a process may map more than its own id only from the parent namespace. For "user", that child then
// becomes pasta, which gives the new network namespace a way out through the host's sockets but none to the
// host's loopback services.
static void enter_userns(const char* net) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) < 0) die("cannot create a pipe: %s", strerror(errno));
  pid_t self = getpid();
  pid_t child = fork();
  if (child < 0) die("cannot fork: %s", strerror(errno));
  if (child == 0) {
    char c, path[64];
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(12);
    snprintf(path, sizeof path, "/proc/%d/uid_map", (int)self);
    write_file(path, "0 0 4294967295\n");
    snprintf(path, sizeof path, "/proc/%d/gid_map", (int)self);
    write_file(path, "0 0 4294967295\n");
    if (strcmp(net, "user") != 0) _exit(0);
    char userns[64], netns[64];
    snprintf(userns, sizeof userns, "/proc/%d/ns/user", (int)self);
    snprintf(netns, sizeof netns, "/proc/%d/ns/net", (int)self);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 1);
    // No port of the host's forwarded either way, no host address mapped in: only the outside,
    // and the host's resolver at BOX_DNS (the script's resolv.conf names it where the host's
    // resolver listens on its loopback).
    execlp("pasta", "pasta", "--quiet", "--runas", "0:0", "--config-net", "--no-map-gw", "--dns-forward",
           BOX_DNS, "-t", "none", "-u", "none", "-T", "none", "-U", "none", "--userns", userns, "--netns",
           netns, (char*)NULL);
    _exit(13);
  }
  close(go[0]);
  int flags = CLONE_NEWUSER;
  if (strcmp(net, "user") == 0) flags |= CLONE_NEWNET;
  if (unshare(flags) < 0) {
    int e = errno;
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    die("cannot create a user namespace: %s", strerror(e));
  }
  if (write(go[1], "g", 1) != 1) die("cannot signal the id mapper");
  close(go[1]);
  int status;
  if (waitpid(child, &status, 0) < 0) die("cannot wait for the id mapper: %s", strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 10 to 12: the mapper's own failures; anything else comes from pasta (13: not found).
    if (strcmp(net, "user") == 0 && (code < 10 || code > 12))
      die("cannot set up the box's network with pasta (status %d)", code);
    die("cannot map the user namespace's ids (status %d)", code);
  }
}

static void join_new_session_keyring(void) {
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, NULL) < 0 && errno != ENOSYS)
    die("cannot start a session keyring of its own: %s", strerror(errno));
}

// --init: inside the box, runs COMMAND with only the kept capabilities, in every set.
static int box_init(char** cmd) {
  unsigned long long keep = 0;
  for (size_t i = 0; i < sizeof kKeptCaps / sizeof *kKeptCaps; ++i) keep |= 1ULL << kKeptCaps[i].cap;
  for (int cap = 0; cap < 64; ++cap) {
    if (keep & (1ULL << cap)) continue;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0) {
      if (errno == EINVAL) break;  // past the kernel's last capability
      die("cannot drop capability %d from the bounding set: %s", cap, strerror(errno));
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL)
    die("cannot clear the ambient capabilities: %s", strerror(errno));
  struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2];
  memset(data, 0, sizeof data);
  for (int i = 0; i < 2; ++i) {
    data[i].effective = data[i].permitted = data[i].inheritable = (unsigned)(keep >> (32 * i));
  }
  if (syscall(SYS_capset, &hdr, data) < 0) die("cannot set the box's capabilities: %s", strerror(errno));
  execvp(cmd[0], cmd);
  fprintf(stderr, "kestrimor-box: cannot run %s: %s\n", cmd[0], strerror(errno));
  return errno == ENOENT ? 127 : 126;
}

int main(int argc, char** argv) {
  close_above_stderr();
  int i = 1, userns = 1;
  const char* net = "none";
  if (argc >= 3 && strcmp(argv[1], "--init") == 0 && strcmp(argv[2], "--") == 0) return box_init(argv + 3);
  if (argc == 2 && strcmp(argv[1], "--check") == 0) {
    pid_t p = fork();
    if (p < 0) return 125;
    if (p == 0) {
      enter_userns("none");
      _exit(0);
    }
    int status;
    return waitpid(p, &status, 0) == p && WIFEXITED(status) ? WEXITSTATUS(status) : 125;
  }
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--no-userns") == 0) {
      userns = 0;
    } else if (strncmp(argv[i], "--net=", 6) == 0) {
      net = argv[i] + 6;
      if (strcmp(net, "none") != 0 && strcmp(net, "user") != 0 && strcmp(net, "host") != 0)
        die("unknown network mode: %s", net);
    } else {
      break;
    }
  }
  int sep = -1;
  for (int j = i; j < argc; ++j) {
    if (strcmp(argv[j], "--") == 0) {
      sep = j;
      break;
    }
  }
  if (sep < 0 || sep + 1 >= argc)
    die("usage: kestrimor-box [--no-userns] [--net=MODE] BWRAP-OPTION... -- COMMAND...");

  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find itself: %s", strerror(errno));
  self[n] = 0;

  join_new_session_keyring();
  if (userns) enter_userns(net);
  char fdtext[16];
  snprintf(fdtext, sizeof fdtext, "%d", seccomp_fd());

  size_t kept = sizeof kKeptCaps / sizeof *kKeptCaps;
  // bwrap, its options, ours, the init and the command.
  size_t max = (size_t)argc + 2 * kept + 16;
  char** args = calloc(max, sizeof *args);
  if (!args) die("out of memory");
  size_t k = 0;
  args[k++] = "bwrap";
  args[k++] = "--seccomp";
  args[k++] = fdtext;
  if (strcmp(net, "none") == 0) args[k++] = "--unshare-net";
  args[k++] = "--cap-drop";
  args[k++] = "ALL";
  // The init drops CAP_SETPCAP again once it has cut down the bounding set.
  args[k++] = "--cap-add";
  args[k++] = "CAP_SETPCAP";
  for (size_t c = 0; c < kept; ++c) {
    args[k++] = "--cap-add";
    args[k++] = (char*)kKeptCaps[c].name;
  }
  for (int j = i; j < sep; ++j) args[k++] = argv[j];
  args[k++] = "--ro-bind";
  args[k++] = self;
  args[k++] = BOX_INIT;
  args[k++] = "--";
  args[k++] = BOX_INIT;
  args[k++] = "--init";
  args[k++] = "--";
  for (int j = sep + 1; j < argc; ++j) args[k++] = argv[j];
  args[k] = NULL;
  execvp("bwrap", args);
  die("cannot run bwrap: %s", strerror(errno));
}
