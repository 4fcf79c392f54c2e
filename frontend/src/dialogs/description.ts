// The description dialog of the configuration page's information buttons.
import { el } from '../dom';
import { t } from '../i18n';
import { buildDialog } from './frame';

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
  buildDialog({
    look: 'frame',
    id: 'desc-modal',
    title: t(titleKey, '说明'),
    closeMark: 'Close',
    body: [el('p', undefined, t(contentKey, ''))],
    buttons: [{ className: 'btn btn-primary', label: t('close', '关闭'), onClick: closeDescriptionModal }],
    onDismiss: closeDescriptionModal,
    place: 'top',
  });
}
