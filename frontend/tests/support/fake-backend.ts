// A fake account backend on 127.0.0.1 for the feedback page: it answers the browser's CORS
// preflights as the hosted backend does, records every other request whole (method, path,
// headers, body bytes) and answers each from a script the test sets.
//
//   const backend = await FakeBackend.start();
//   backend.script = (r) => (r.path.startsWith("/storage/") ? { status: 500 } : undefined);
//   ... expect(backend.requests.map((r) => r.path)) ...
//   await backend.close();
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { until } from "./pages";

export interface Recorded {
  method: string;
  /** The request's path and query exactly as sent, still percent-encoded. */
  path: string;
  /** Header names in lower case. */
  headers: Record<string, string>;
  body: Buffer;
}

/** A reply, or "drop" to cut the connection without one (a transport failure). */
export type Reply = { status: number; body?: unknown; raw?: string } | "drop";

// A fresh connection per request: the browser retries a request whose reused connection breaks,
// which would hide a transport failure the test makes on purpose.
const CORS = { "Access-Control-Allow-Origin": "*", Connection: "close" };

function readBody(req: IncomingMessage): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const parts: Buffer[] = [];
    req.on("data", (c: Buffer) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts)));
    req.on("error", reject);
  });
}

/** What the hosted backend answers when the script says nothing. */
function usual(r: Recorded): Reply {
  if (r.path.startsWith("/storage/v1/object/")) return { status: 200, body: { Key: r.path.slice("/storage/v1/object/".length) } };
  if (r.path === "/functions/v1/create-feedback") return { status: 200, body: { success: true, data: { id: "fb-1" } } };
  return { status: 404, body: { error: "not found" } };
}

export class FakeBackend {
  readonly requests: Recorded[] = [];
  /** Answers the n-th request (0-based, preflights not counted); undefined falls back to the usual reply. */
  script: (r: Recorded, n: number) => Reply | undefined = () => undefined;

  private constructor(
    private readonly server: Server,
    readonly url: string,
  ) {}

  static async start(): Promise<FakeBackend> {
    let self: FakeBackend | undefined;
    const server = createServer(async (req, res) => {
      if (req.method === "OPTIONS") {
        res
          .writeHead(204, {
            ...CORS,
            "Access-Control-Allow-Methods": "POST, GET, OPTIONS",
            "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] ?? "",
          })
          .end();
        return;
      }
      const r: Recorded = {
        method: req.method ?? "",
        path: req.url ?? "",
        headers: Object.fromEntries(Object.entries(req.headers).map(([k, v]) => [k, Array.isArray(v) ? v.join(", ") : (v ?? "")])),
        body: await readBody(req),
      };
      const n = self!.requests.push(r) - 1;
      const reply = self!.script(r, n) ?? usual(r);
      if (reply === "drop") {
        req.socket.destroy();
        return;
      }
      const text = reply.raw ?? (reply.body === undefined ? "" : JSON.stringify(reply.body));
      res.writeHead(reply.status, { ...CORS, "Content-Type": reply.raw === undefined ? "application/json" : "text/plain" }).end(text);
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const { port } = server.address() as AddressInfo;
    self = new FakeBackend(server, `http://127.0.0.1:${port}`);
    return self;
  }

  /** Forgets what was recorded and answers usually again. */
  reset(): void {
    this.requests.length = 0;
    this.script = () => undefined;
  }

  async waitForRequests(count: number): Promise<void> {
    await until(() => this.requests.length >= count, `${count} backend request(s)`);
  }

  close(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
