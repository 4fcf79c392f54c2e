// Typed access to the bridge the window shell injects at document start.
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

export function call<T>(name: string, ...args: unknown[]): Promise<T> {
  return window.bridge.call(name, ...args) as Promise<T>;
}

export function on(event: string, handler: (arg: unknown) => void): void {
  window.bridge.on(event, handler);
}

export const GetVersion = () => call<string>('GetVersion');
