#!/usr/bin/python3
# `kestrimor build` and `kestrimor history` as a user or a CI job runs them: a copy of the
# program with a fake build script beside it, the fake sudo first on PATH, no display. Builds
# run through pipes and through a pseudo-terminal, where the fake sudo asks on the terminal
# itself; Ctrl-C (a signal through pipes, the interrupt key on the terminal) cancels and the
# cleanup run follows.
import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR = os.environ["KESTRIMOR_BUILD_DIR"]
FIXTURES = os.environ["KESTRIMOR_FIXTURES"]
PASSWORD = "cli pa$$ word"
DEADLINE = 60
# Lines of the image_text.sh fixture as it prints them, and as a terminal is to be given them.
IMAGE_TEXT = [
    ("osc52 \x1b]52;c;aGVsbG8=\x07 end", r"osc52 \x1b]52;c;aGVsbG8=\x07 end"),
    ("title \x1b]0;owned\x07 end", r"title \x1b]0;owned\x07 end"),
    ("csi \x1b[2J\x1b[31mred\x1b[0m\rover \x7f del", r"csi \x1b[2J\x1b[31mred\x1b[0m\x0dover \x7f del"),
    ("c1 \u009b31m end", r"c1 \xc2\x9b31m end"),
    ("[sudo] root 的密码：from the image", "[sudo] root 的密码：from the image"),
    ("[sudo] 密码 on stderr", "[sudo] 密码 on stderr"),
    ("after the long line 100", "after the long line 100"),
]
# Control bytes none of those lines may bring to a terminal.
RAW_CONTROLS = [b"\x1b]", b"\x07", b"\x1b[2J", b"\x1b[31m", b"\xc2\x9b", b"\x7f"]


class Program:
    """A copy of the program in a folder of its own, with the given fixture script beside it."""

    def __init__(self, script):
        self.dir = tempfile.mkdtemp(prefix="kestrimor-cli-")
        app = os.path.join(self.dir, "app")
        os.makedirs(os.path.join(app, "shell"))
        self.binary = os.path.join(app, "kestrimor")
        shutil.copy2(os.path.join(BUILD_DIR, "kestrimor"), self.binary)
        shutil.copy2(os.path.join(FIXTURES, "scripts", script), os.path.join(app, "shell", "main.sh"))
        self.state = os.path.join(self.dir, "state")
        self.sudo_log = os.path.join(self.dir, "sudo.log")
        self.conf = os.path.join(self.dir, "my build.conf")
        with open(self.conf, "w") as f:
            f.write("ISO=/data/base.iso\nISOVERSION=cli\n")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update({
            "PATH": os.path.join(FIXTURES, "bin") + ":" + env.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.dir, "home"),
            "XDG_STATE_HOME": self.state,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "KESTRIMOR_FAKE_SUDO_PASSWORD": PASSWORD,
            "KESTRIMOR_FAKE_SUDO_TIMESTAMP": os.path.join(self.dir, "sudo-timestamp"),
            "KESTRIMOR_FAKE_SUDO_LOG": self.sudo_log,
        })
        self.env = env

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def saved_logs(self):
        folder = os.path.join(self.state, "kestrimor", "logs")
        if not os.path.isdir(folder):
            return []
        return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]

    def sudo_calls(self):
        if not os.path.exists(self.sudo_log):
            return []
        with open(self.sudo_log) as f:
            return f.read().splitlines()


def read_until(fd, done, buffer, limit=DEADLINE):
    """Reads fd into buffer (bytes list) until done(text) holds; False at the deadline or the end."""
    end = time.monotonic() + limit
    while not done(b"".join(buffer).decode(errors="replace")):
        left = end - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return False
        if not chunk:
            return False
        buffer.append(chunk)
    return True


def wait_exit(pid, limit=DEADLINE):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError("the program did not end in time")


class ThroughPipes(unittest.TestCase):
    def run_build(self, script, args, stdin="", env=None, new_session=False):
        program = Program(script)
        self.addCleanup(program.remove)
        if env:
            program.env.update(env)
        run = subprocess.run([program.binary, "build", *args(program)], input=stdin.encode(), capture_output=True,
                             env=program.env, timeout=DEADLINE, start_new_session=new_session)
        return program, run.returncode, run.stdout.decode(), run.stderr.decode()

    def test_outcomes(self):
        # (script, arguments, standard input, extra environment, new session, status, in stdout, in stderr)
        cases = [
            ("success.sh", lambda p: ["--config", p.conf, "--password-stdin"], PASSWORD + "\n", None, False, 0,
             ["[progress] 1%\n", "ISO=/data/base.iso\n", "[progress] 100%\n", "[INFO] Build completed successfully!\n"],
             ["build log saved to"]),
            ("success.sh", lambda p: [f"--config={p.conf}", "--password-stdin"], PASSWORD + "\r\n", None, False, 0,
             ["[INFO] Build completed successfully!\n"], []),
            ("fail.sh", lambda p: ["--config", p.conf, "--password-stdin"], PASSWORD + "\n", None, False, 1,
             ["about to fail\n", "[ERROR] Build failed: exit status 3\n"], ["build failed: exit status 3\n"]),
            ("success.sh", lambda p: ["--config", p.conf, "--password-stdin"], "wrong\n", None, False, 1,
             [], ["sudo did not accept the password\n"]),
            ("success.sh", lambda p: ["--config", p.conf + ".missing", "--password-stdin"], PASSWORD + "\n", None, False, 1,
             [], ["build.conf not found"]),
            # No terminal and no password on standard input: sudo cannot ask, and says so.
            ("success.sh", lambda p: ["--config", p.conf], "", None, True, 1, [], ["a terminal is required"]),
            # A CI runner with a NOPASSWD rule: nobody is asked.
            ("success.sh", lambda p: ["--config", p.conf], "", {"KESTRIMOR_FAKE_SUDO_NOPASSWD": "1"}, True, 0,
             ["[INFO] Build completed successfully!\n"], []),
            ("success.sh", lambda p: ["--config"], "", None, False, 2, [], ["--config needs the path"]),
            ("success.sh", lambda p: ["--colour"], "", None, False, 2, [], ["unknown option: --colour"]),
        ]
        for script, args, stdin, env, new_session, status, out, err in cases:
            with self.subTest(script=script, stdin=stdin, env=env, status=status):
                program, code, stdout, stderr = self.run_build(script, args, stdin, env, new_session)
                self.assertEqual(code, status, stdout + stderr)
                for text in out:
                    self.assertIn(text, stdout)
                for text in err:
                    self.assertIn(text, stderr)
                self.assertNotIn("\r", stdout.replace("crlf line\r", ""))
                self.assertNotIn(PASSWORD, stdout + stderr + "\n".join(program.sudo_calls()))
                if status == 0:
                    [log] = program.saved_logs()
                    self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
                    with open(log) as f:
                        saved = f.read()
                    self.assertIn("ISO=/data/base.iso", saved)
                    self.assertTrue(saved.endswith("[OUTCOME] success\n"), saved)

    def test_image_text_passes_as_it_is(self):
        program, code, stdout, stderr = self.run_build(
            "image_text.sh", lambda p: ["--config", p.conf, "--password-stdin"], PASSWORD + "\n")
        self.assertEqual(code, 0, stderr)
        lines = stdout.split("\n")
        for raw, _ in IMAGE_TEXT:
            self.assertIn(raw, lines)
        pieces = [line for line in lines if line.endswith(" [line continues]")]
        self.assertGreaterEqual(len(pieces), 16)
        self.assertNotIn("scanner error", stdout + stderr)
        [log] = program.saved_logs()
        with open(log, encoding="utf-8", newline="") as f:
            saved = f.read().split("\n")
        for raw, _ in IMAGE_TEXT:
            self.assertIn(raw, saved)

    def test_interrupt_cancels_and_cleans_up(self):
        # A run that ignores the interrupt, so the force stop always has something to end.
        program = Program("ignore_int.sh")
        self.addCleanup(program.remove)
        child = subprocess.Popen([program.binary, "build", "--config", program.conf, "--password-stdin"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=program.env, start_new_session=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        child.stdin.write((PASSWORD + "\n").encode())
        child.stdin.close()
        seen = []
        self.assertTrue(read_until(child.stdout.fileno(), lambda t: "ignoring interrupts" in t, seen), b"".join(seen))
        # What Ctrl-C does in a shell: the interrupt to the program's process group.
        os.killpg(child.pid, signal.SIGINT)
        read_until(child.stdout.fileno(), lambda t: False, seen)
        self.assertEqual(child.wait(DEADLINE), 130)
        stdout = b"".join(seen).decode()
        stderr = child.stderr.read().decode()
        child.stderr.close()
        child.stdout.close()
        lines = stdout.splitlines()
        self.assertIn("[INFO] Build cancelled", lines)
        self.assertIn("[INFO] Running cleanup...", lines)
        self.assertIn("[INFO] Clean completed: cleanup done", lines)
        self.assertLess(lines.index("[INFO] Build cancelled"), lines.index("[INFO] Running cleanup..."))
        self.assertIn("build cancelled", stderr)
        # The force stop's kill and the cleanup run went through sudo as the build did.
        calls = program.sudo_calls()
        self.assertTrue(any("kill -KILL" in c for c in calls), calls)
        self.assertTrue(any(c.endswith(f"--config {program.conf} -c") for c in calls), calls)
        [log] = program.saved_logs()
        with open(log) as f:
            saved = f.read()
        self.assertIn("cleanup done", saved)
        self.assertTrue(saved.endswith("[OUTCOME] cancelled\n"), saved)


class ThroughATerminal(unittest.TestCase):
    """The program on a pseudo-terminal: sudo asks there itself, the progress is a bar."""

    def start(self, script):
        program = Program(script)
        self.addCleanup(program.remove)
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execve(program.binary, [program.binary, "build", "--config", program.conf], program.env)
            finally:
                os._exit(127)
        self.addCleanup(os.close, fd)
        return program, pid, fd

    def answer_password(self, fd, seen):
        self.assertTrue(read_until(fd, lambda t: "[sudo] password for" in t, seen), b"".join(seen))
        os.write(fd, (PASSWORD + "\n").encode())

    def test_outcomes(self):
        # The bar is redrawn in place (a build that never reports progress shows none).
        bar = "\r\x1b[K[" + "#" * 30 + "] 100%"
        for script, status, expected in [
            ("success.sh", 0, ["[INFO] Build completed successfully!", bar]),
            ("fail.sh", 1, ["[ERROR] Build failed: exit status 3", "build failed: exit status 3"]),
        ]:
            with self.subTest(script=script):
                program, pid, fd = self.start(script)
                seen = []
                self.answer_password(fd, seen)
                read_until(fd, lambda t: False, seen)
                self.assertEqual(wait_exit(pid), status)
                text = b"".join(seen).decode(errors="replace")
                for line in expected:
                    self.assertIn(line, text)
                self.assertNotIn(PASSWORD, text)
                # sudo asked once on the terminal (-v); every root run after it never asks (-n).
                calls = program.sudo_calls()
                self.assertEqual(calls[0], "-v", calls)
                self.assertTrue(all(c.startswith("-n ") for c in calls[1:]), calls)
                self.assertFalse(any("-S" in c.split() for c in calls), calls)

    def test_image_text_is_escaped(self):
        program, pid, fd = self.start("image_text.sh")
        seen = []
        self.answer_password(fd, seen)
        read_until(fd, lambda t: False, seen)
        self.assertEqual(wait_exit(pid), 0)
        shown = b"".join(seen).replace(b"\r\n", b"\n")
        for _, escaped in IMAGE_TEXT:
            self.assertIn(b"\n" + escaped.encode() + b"\n", shown)
        for control in RAW_CONTROLS:
            self.assertNotIn(control, shown)

    def test_ctrl_c_cancels_and_cleans_up(self):
        program, pid, fd = self.start("long.sh")
        seen = []
        self.answer_password(fd, seen)
        self.assertTrue(read_until(fd, lambda t: "Starting image packaging process" in t, seen), b"".join(seen))
        os.write(fd, b"\x03")
        read_until(fd, lambda t: False, seen)
        self.assertEqual(wait_exit(pid), 130)
        text = b"".join(seen).decode(errors="replace")
        self.assertIn("[INFO] Build cancelled", text)
        self.assertIn("[INFO] Clean completed: cleanup done", text)
        self.assertIn("build cancelled", text)

    def test_ctrl_c_at_the_password_prompt(self):
        program, pid, fd = self.start("success.sh")
        seen = []
        self.assertTrue(read_until(fd, lambda t: "[sudo] password for" in t, seen), b"".join(seen))
        os.write(fd, b"\x03")
        read_until(fd, lambda t: False, seen)
        self.assertEqual(wait_exit(pid), 130)
        self.assertEqual(program.saved_logs(), [])


class History(unittest.TestCase):
    def test_cases(self):
        program = Program("history.sh")
        self.addCleanup(program.remove)
        image = os.path.join(program.dir, "with history.iso")
        with open(image, "w") as f:
            f.write("v1.0 first release\nrest of the image\n")
        # (image argument, working folder, extra environment, status, stdout, in stderr)
        cases = [
            (image, None, {}, 0, "v1.0 first release\n", ""),
            ("with history.iso", program.dir, {}, 0, "v1.0 first release\n", ""),
            (os.path.join(program.dir, "missing.iso"), None, {}, 1, "", "missing.iso: No such file or directory"),
            (image, None, {"KESTRIMOR_TEST_MODE": "fail"}, 1, "", "failed to execute script: exit status 2"),
        ]
        for arg, cwd, extra, status, stdout, stderr in cases:
            with self.subTest(image=arg, env=extra):
                env = dict(program.env, **extra)
                run = subprocess.run([program.binary, "history", "--password-stdin", arg], input=(PASSWORD + "\n").encode(),
                                     capture_output=True, env=env, cwd=cwd, timeout=DEADLINE)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(run.stdout.decode(), stdout)
                self.assertIn(stderr, run.stderr.decode())

    def test_escaped_on_a_terminal_as_it_is_through_a_pipe(self):
        program = Program("history.sh")
        self.addCleanup(program.remove)
        image = os.path.join(program.dir, "image.iso")
        with open(image, "w") as f:
            f.write("x\n")
        env = dict(program.env, KESTRIMOR_TEST_MODE="escapes", KESTRIMOR_FAKE_SUDO_NOPASSWD="1")
        raw = ("osc52 \x1b]52;c;aGVsbG8=\x07 end\n"
               "title \x1b]0;owned\x07 csi \x1b[2J\x1b[31mred\x1b[0m c1 \xc2\x9b end\n").encode("latin-1")
        escaped = (r"osc52 \x1b]52;c;aGVsbG8=\x07 end" "\n"
                   r"title \x1b]0;owned\x07 csi \x1b[2J\x1b[31mred\x1b[0m c1 \xc2\x9b end" "\n").encode()
        run = subprocess.run([program.binary, "history", image], capture_output=True, env=env, timeout=DEADLINE,
                             stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, raw)

        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execve(program.binary, [program.binary, "history", image], env)
            finally:
                os._exit(127)
        self.addCleanup(os.close, fd)
        seen = []
        read_until(fd, lambda t: False, seen)
        self.assertEqual(wait_exit(pid), 0)
        self.assertEqual(b"".join(seen).replace(b"\r\n", b"\n"), escaped)

    def test_needs_one_image(self):
        program = Program("history.sh")
        self.addCleanup(program.remove)
        for args in [[], ["a.iso", "b.iso"]]:
            run = subprocess.run([program.binary, "history", *args], capture_output=True, env=program.env,
                                 timeout=DEADLINE)
            self.assertEqual(run.returncode, 2, args)
            self.assertIn("Usage: kestrimor history", run.stderr.decode())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
