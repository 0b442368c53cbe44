import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { currentWindow, invoke, listen, once, openUrl, type Delivery, type Internals } from "./bridge";

// A stand-in for the object the shell injects: records calls, answers from a script.
class FakeInternals implements Internals {
  label = "island";
  calls: Array<[string, string, Record<string, unknown>]> = [];
  callbacks = new Map<number, (d: Delivery) => void>();
  next = 1;
  answer: (family: string, op: string) => Promise<unknown> = () => Promise.resolve(null);
  invoke(command: string, args: Record<string, unknown>) {
    this.calls.push(["invoke", command, args]);
    return command === "fails" ? Promise.reject("Boom: 失败") : Promise.resolve({ echoed: args });
  }
  call(family: string, operation: string, args: Record<string, unknown>) {
    this.calls.push([family, operation, args]);
    return this.answer(family, operation);
  }
  registerCallback(fn: (d: Delivery) => void) {
    const id = this.next++;
    this.callbacks.set(id, fn);
    return id;
  }
  unregisterCallback(id: number) {
    this.callbacks.delete(id);
  }
  deliver(text: string) {
    const m = JSON.parse(text) as { event: string; payload: unknown; ids: number[] };
    for (const id of m.ids) this.callbacks.get(id)?.({ event: m.event, id, payload: m.payload });
  }
}

let fake: FakeInternals;
beforeEach(() => {
  fake = new FakeInternals();
  (globalThis as unknown as { window: Window }).window = { __MARLUNE_INTERNALS__: fake } as unknown as Window;
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("bridge", () => {
  it("resolves command results and rejects with the failure string", async () => {
    await expect(invoke("get_settings")).resolves.toEqual({ echoed: {} });
    await expect(invoke("fails", { a: 1 })).rejects.toBe("Boom: 失败");
  });

  it.each([
    ["default", undefined, { kind: "Any" }],
    ["plain label", "island", { kind: "AnyLabel", label: "island" }],
    ["window", { kind: "Window", label: "island" } as const, { kind: "Window", label: "island" }],
  ])("subscribes with the %s target and unsubscribes by number", async (_name, target, wire) => {
    const got: Delivery[] = [];
    const unlisten = await listen("recording-started", (d) => got.push(d), { target });
    expect(fake.calls[0]).toEqual(["event", "listen", { event: "recording-started", target: wire, handler: 1 }]);
    fake.deliver(JSON.stringify({ event: "recording-started", payload: { a: "</script>" }, ids: [1] }));
    expect(got).toEqual([{ event: "recording-started", id: 1, payload: { a: "</script>" } }]);
    unlisten();
    expect(fake.calls[1]).toEqual(["event", "unlisten", { event: "recording-started", eventId: 1 }]);
    fake.deliver(JSON.stringify({ event: "recording-started", payload: null, ids: [1] }));
    expect(got).toHaveLength(1);
  });

  it("drops the local callback when the shell refuses the subscription", async () => {
    fake.answer = () => Promise.reject("not allowed");
    await expect(listen("x", () => {})).rejects.toBe("not allowed");
    expect(fake.callbacks.size).toBe(0);
  });

  it("once hears one delivery", async () => {
    let n = 0;
    await once("e", () => n++);
    fake.deliver(JSON.stringify({ event: "e", payload: null, ids: [1] }));
    fake.deliver(JSON.stringify({ event: "e", payload: null, ids: [1] }));
    expect(n).toBe(1);
  });

  it("once ends its subscription when the delivery beats the shell's answer", async () => {
    let n = 0;
    fake.answer = (family, op) => {
      if (op === "listen") fake.deliver(JSON.stringify({ event: "e", payload: null, ids: [1] }));
      return Promise.resolve(null);
    };
    await once("e", () => n++);
    expect(n).toBe(1);
    expect(fake.callbacks.size).toBe(0);
    expect(fake.calls.map((c) => c[1])).toEqual(["listen", "unlisten"]);
  });

  it("window operations and the opener name their shell operations", async () => {
    await currentWindow.setSize(428, 44);
    await currentWindow.startDragging();
    await currentWindow.onMoved(() => {});
    await openUrl("https://example.org/terms");
    expect(fake.calls).toEqual([
      ["window", "set_size", { width: 428, height: 44 }],
      ["window", "start_dragging", {}],
      ["event", "listen", { event: "window://moved", target: { kind: "Window", label: "island" }, handler: 1 }],
      ["opener", "open_url", { url: "https://example.org/terms" }],
    ]);
  });
});
