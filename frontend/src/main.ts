import { GetVersion } from './bridge';

async function start(): Promise<void> {
  const target = document.getElementById('version-text');
  try {
    const version = await GetVersion();
    if (target) target.textContent = String(version).trim();
  } catch (err) {
    console.error('Failed to get version:', err);
  }
}

void start();
