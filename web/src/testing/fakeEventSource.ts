// A stand-in for the browser's events source: a test emits the events the service would send.
export class FakeEventSource {
  static all: FakeEventSource[] = [];
  readyState = 0;
  listeners = new Map<string, Array<(e: Event) => void>>();
  closed = false;
  constructor(public url: string) {
    FakeEventSource.all.push(this);
  }
  addEventListener(type: string, fn: (e: Event) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), fn]);
  }
  emit(type: string) {
    for (const fn of this.listeners.get(type) ?? []) fn(new Event(type));
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}
