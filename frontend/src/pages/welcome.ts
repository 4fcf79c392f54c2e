// The welcome page is markup only; its one script entry opens the configuration page.
import { showPage } from '../navigation';

/** Opens the configuration page whatever feature was named. */
export function showFeatureDetail(_name?: string): Promise<void> {
  return showPage('config');
}

export const welcomeGlobals = { showFeatureDetail };
