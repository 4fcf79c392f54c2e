// The four kinds of file list on the configuration page, in card order. Each kind names its
// build.conf field, its file dialog and its elements (<kind>-card, <kind>-empty, <kind>-list).
import type { Shape } from './dom';
import type { KeyedText } from './i18n';

export interface ListKindInfo {
  readonly kind: 'package' | 'logo' | 'driver' | 'config';
  /** The card's title. */
  readonly title: KeyedText;
  /** What the empty list says. */
  readonly hint: KeyedText;
  readonly icon: readonly Shape[];
}

export const LIST_KIND_INFO: readonly ListKindInfo[] = [
  {
    kind: 'package',
    title: { key: 'package_files', text: '软件包文件' },
    hint: { key: 'click_to_select_package', text: '点击标签空白处选择软件包' },
    icon: [
      ['path', { d: 'M21 8 12 3 3 8v8l9 5 9-5z' }],
      ['path', { d: 'M3 8l9 5 9-5M12 13v8' }],
    ],
  },
  {
    kind: 'logo',
    title: { key: 'logo_files', text: 'Logo文件' },
    hint: { key: 'click_to_select_logo', text: '点击标签空白处选择Logo' },
    icon: [
      ['rect', { x: '3', y: '4', width: '18', height: '16', rx: '2' }],
      ['circle', { cx: '9', cy: '10', r: '2' }],
      ['path', { d: 'm21 16-5-5-9 9' }],
    ],
  },
  {
    kind: 'driver',
    title: { key: 'driver_files', text: '驱动文件' },
    hint: { key: 'click_to_select_driver', text: '点击标签空白处选择驱动' },
    icon: [
      ['rect', { x: '6', y: '6', width: '12', height: '12', rx: '1.5' }],
      ['path', { d: 'M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4' }],
      ['rect', { x: '10', y: '10', width: '4', height: '4' }],
    ],
  },
  {
    kind: 'config',
    title: { key: 'config_files', text: '扩展脚本' },
    hint: { key: 'click_to_select_config', text: '点击标签空白处选择扩展脚本' },
    icon: [['path', { d: 'm4 17 6-6-6-6M12 19h8' }]],
  },
];

export type ListKind = ListKindInfo['kind'];
export const LIST_KINDS: readonly ListKind[] = LIST_KIND_INFO.map((info) => info.kind);
