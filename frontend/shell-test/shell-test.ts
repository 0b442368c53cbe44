// The shell's own test page: it does what the native test tells it through the real bridge and
// reports each outcome back with the "report" command.
import { currentWindow, currentWindowLabel, invoke, listen, openUrl, type UnlistenFn } from "../src/bridge";

interface Action {
  id: string;
  label?: string;
  action: "invoke" | "call" | "open" | "set_size" | "unlisten" | "navigate" | "location";
  cmd?: string;
  family?: string;
  op?: string;
  args?: Record<string, unknown>;
  url?: string;
}

const internals = () => window.__MARLUNE_INTERNALS__!;
const label = currentWindowLabel();
let unlistenEvent: UnlistenFn | undefined;

function report(id: string, outcome: { ok: boolean; value?: unknown; error?: unknown }) {
  invoke("report", { id, label, ...outcome }).catch((e) => console.error("[shell-test] report failed:", e));
}

async function perform(a: Action): Promise<unknown> {
  switch (a.action) {
    case "invoke":
      return invoke(a.cmd!, a.args ?? {});
    case "call":
      return internals().call(a.family!, a.op!, a.args ?? {});
    case "open":
      return openUrl(a.url!);
    case "set_size":
      return currentWindow.setSize(Number(a.args?.width), Number(a.args?.height));
    case "unlisten":
      unlistenEvent?.();
      return null;
    case "navigate":
      location.href = a.url!;
      return null;
    case "location":
      return location.href;
  }
}

async function main() {
  unlistenEvent = await listen("test-event", (d) => report(`event:${label}`, { ok: true, value: d }));
  await currentWindow.onMoved((position) => report(`moved:${label}`, { ok: true, value: position }));
  await currentWindow.onDragEnded(() => report(`drag-ended:${label}`, { ok: true }));
  await listen<Action[]>("test-run", async (d) => {
    for (const a of d.payload) {
      if (a.label && a.label !== label) continue;
      try {
        report(a.id, { ok: true, value: (await perform(a)) ?? null });
      } catch (e) {
        report(a.id, { ok: false, error: e });
      }
    }
  });
  await internals().call("event", "listening", {});
  await invoke("ready", { label, location: location.href });
}

main().catch((e) => console.error("[shell-test]", e));
