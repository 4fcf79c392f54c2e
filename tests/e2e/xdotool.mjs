// Runs xdotool against the test's own X display; resolves with its trimmed output.
import { spawn } from 'node:child_process';

export function xdotool(display, ...args) {
  return new Promise((resolve, reject) => {
    const child = spawn('xdotool', args, {
      env: { ...process.env, DISPLAY: display },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      out += d;
    });
    child.stderr.on('data', (d) => {
      err += d;
    });
    child.on('error', reject);
    child.on('exit', (code) =>
      code === 0 ? resolve(out.trim()) : reject(new Error(`xdotool ${args.join(' ')}: ${code} ${err}`)),
    );
  });
}
