// Typed access to the bridge the window shell injects at document start.
import type { LogSlice } from './pages/build-log';

// Every call answers with a Promise that rejects with the back end's error text as a plain string.
type AppMethods = Record<string, (...args: unknown[]) => Promise<unknown>>;

declare global {
  interface Window {
    App: AppMethods;
    bridge: {
      call(name: string, ...args: unknown[]): Promise<unknown>;
      on(event: string, handler: (arg: unknown) => void): void;
    };
  }
}

/** The build choices as they cross the bridge; absent fields count as empty. */
export interface BuildConfig {
  iso?: string;
  package?: string[] | null;
  logo?: string[] | null;
  driver?: string[] | null;
  config?: string[] | null;
  isovERSION?: string;
}

export interface AppSettings {
  language?: string;
  theme?: string;
  [key: string]: unknown;
}

export type TextTable = Record<string, string>;
export type TextTables = Record<string, TextTable>;

export interface BuildComplete {
  status: string;
  message?: string;
  /** The image the build reported writing, when it reported one. */
  output?: string;
  /** Set when the user cancelled the build. */
  cancelled?: boolean;
}

/** The back end's events and what each carries. */
export interface BackEndEvents {
  'build:output': string;
  /** The log grew: the count of lines logged so far (the page then reads them). */
  'build:log': number;
  'build:progress': number;
  'build:complete': BuildComplete;
}

export function call<T>(name: string, ...args: unknown[]): Promise<T> {
  // A missing bridge must look like any other failed call, never throw synchronously.
  try {
    return Promise.resolve(window.bridge.call(name, ...args)) as Promise<T>;
  } catch (err) {
    return Promise.reject(err instanceof Error ? err.message : String(err));
  }
}

export function on<E extends keyof BackEndEvents>(event: E, handler: (arg: BackEndEvents[E]) => void): void {
  window.bridge.on(event, handler as (arg: unknown) => void);
}

/** Renders a rejection for the console and the message dialog. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export const GetVersion = () => call<string>('GetVersion');
export const GetSettings = () => call<AppSettings>('GetSettings');
export const SetTheme = (theme: string) => call<void>('SetTheme', theme);
export const SetLanguage = (code: string) => call<void>('SetLanguage', code);
export const GetLanguageResources = () => call<TextTables>('GetLanguageResources');
export const GetEULA = () => call<string>('GetEULA');
export const IsEULAAccepted = () => call<boolean>('IsEULAAccepted');
export const AcceptEULA = () => call<void>('AcceptEULA');
export const SaveConfig = (config: BuildConfig) => call<void>('SaveConfig', config);
export const LoadConfig = () => call<BuildConfig | null>('LoadConfig');
export const HasSudoPassword = () => call<boolean>('HasSudoPassword');
export const SetSudoPassword = (password: string) => call<void>('SetSudoPassword', password);
export const SelectFile = (kind: string) => call<string>('SelectFile', kind);
export const SelectMultipleFiles = (kind: string) => call<string[] | null>('SelectMultipleFiles', kind);
export const SelectDirectory = (kind: string) => call<string>('SelectDirectory', kind);
export const TrackEvent = (name: string, params: Record<string, unknown> | null) =>
  call<void>('TrackEvent', name, params);
export const StartBuild = (config: BuildConfig) => call<void>('StartBuild', config);
export const CancelBuild = () => call<void>('CancelBuild');
export const GetBuildLog = (from: number, count: number) => call<LogSlice>('GetBuildLog', from, count);
export const GetBuildLogText = (build: number, from: number) => call<string>('GetBuildLogText', build, from);
export const ViewImageHistory = (path: string) => call<string>('ViewImageHistory', path);
export const ShowInFolder = () => call<void>('ShowInFolder');
export const OpenBuildLog = () => call<void>('OpenBuildLog');
