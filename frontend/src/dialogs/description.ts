// The description dialog of the configuration page's information buttons.
import { t } from '../i18n';
import { buildFrame } from './frame';

const ITEMS: Record<string, readonly [string, string]> = {
  iso: ['iso_desc_title', 'iso_desc_content'],
  package: ['package_desc_title', 'package_desc_content'],
  logo: ['logo_desc_title', 'logo_desc_content'],
  driver: ['driver_desc_title', 'driver_desc_content'],
  config: ['config_desc_title', 'config_desc_content'],
  version: ['version_desc_title', 'version_desc_content'],
};

export function closeDescriptionModal(): void {
  document.getElementById('desc-modal')?.remove();
}

export function showDescription(item: string): void {
  if (!Object.prototype.hasOwnProperty.call(ITEMS, item)) return;
  const [titleKey, contentKey] = ITEMS[item];
  closeDescriptionModal();

  const frame = buildFrame('desc-modal', t(titleKey, '说明'), true);
  const paragraph = document.createElement('p');
  paragraph.textContent = t(contentKey, '');
  frame.body.appendChild(paragraph);
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn btn-primary';
  button.textContent = t('close', '关闭');
  frame.footer.appendChild(button);

  frame.close?.addEventListener('click', closeDescriptionModal);
  button.addEventListener('click', closeDescriptionModal);
  frame.overlay.addEventListener('click', (event) => {
    if (event.target === frame.overlay) closeDescriptionModal();
  });
  document.body.appendChild(frame.overlay);
}
