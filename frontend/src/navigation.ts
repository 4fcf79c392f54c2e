// Moving between the three pages, and the step indicator.
import { HasSudoPassword, SaveConfig, errorText } from './bridge';
import { showMessage } from './dialogs/message';
import { t } from './i18n';
import { prepareStatusCards } from './pages/build';
import { askPassword } from './password';
import { state } from './state';

const STEP_OF: Record<string, number> = { welcome: 1, config: 2, build: 3 };

export function markSteps(page: string): void {
  const current = STEP_OF[page] ?? 1;
  for (let i = 1; i <= 3; i++) {
    const item = document.getElementById(`step-${i}`);
    if (!item) continue;
    item.classList.remove('active', 'completed');
    if (i === current) item.classList.add('active');
    else if (i < current) item.classList.add('completed');
  }
}

function fieldValue(id: string): string {
  const el = document.getElementById(id);
  return el instanceof HTMLInputElement ? el.value : '';
}

/** Takes the two text fields of the configuration page into a new working configuration. */
export function captureForm(): void {
  const prev = state.workingConfig;
  state.workingConfig = {
    iso: fieldValue('iso-path'),
    package: prev.package ?? [],
    logo: prev.logo ?? [],
    driver: prev.driver ?? [],
    config: prev.config ?? [],
    isovERSION: fieldValue('version'),
  };
}

export async function showPage(page: string): Promise<void> {
  if (state.building && page !== 'build') {
    await showMessage(t('notice', '提示'), t('build_running', '构建中，无法切换页面'));
    return;
  }
  const target = document.getElementById(`${page}-page`);
  if (!target) return;

  if (state.currentPage === 'config' && page !== 'config') captureForm();

  if (page === 'build') {
    captureForm();
    try {
      await SaveConfig(state.workingConfig);
      if (!(await HasSudoPassword())) {
        if (!(await askPassword({ retry: true }))) return;
      }
    } catch (err) {
      console.error('Failed to switch page:', errorText(err));
      return;
    }
  }

  state.currentPage = page;
  document.querySelectorAll('.page').forEach((el) => el.classList.remove('active'));
  target.classList.add('active');
  markSteps(page);
  if (page === 'build') prepareStatusCards();
}
