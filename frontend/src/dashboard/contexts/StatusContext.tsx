// The usage statistics, re-read after every finished dictation. Started once per page load and
// kept for the page's life, however often the provider mounts.
import { createContext, useContext, useEffect, useMemo, useSyncExternalStore, type ReactNode } from "react";
import { invoke } from "../../bridge";
import { subscribe } from "../../shared/events";
import type { StatsSummary } from "../../shared/types";

export interface StatusContextValue {
  stats: StatsSummary | null;
  refreshStats(): void;
}

const StatusContext = createContext<StatusContextValue>({ stats: null, refreshStats: () => {} });

export const useStatusContext = () => useContext(StatusContext);

let stats: StatsSummary | null = null;
let started = false;
let requested = 0;
let applied = 0;
const watchers = new Set<() => void>();

function refreshStats(): void {
  const request = ++requested;
  invoke<StatsSummary>("get_stats_summary").then(
    (s) => {
      // An older answer that arrives late never replaces a newer one.
      if (request < applied) return;
      applied = request;
      stats = s;
      watchers.forEach((w) => w());
    },
    (e) => console.warn("Failed to fetch stats:", e),
  );
}

function watch(w: () => void) {
  watchers.add(w);
  return () => watchers.delete(w);
}

export function StatusProvider({ children }: { children: ReactNode }) {
  const current = useSyncExternalStore(watch, () => stats, () => stats);
  useEffect(() => {
    if (started) return;
    started = true;
    refreshStats();
    subscribe("history-added", refreshStats);
  }, []);
  const value = useMemo(() => ({ stats: current, refreshStats }), [current]);
  return <StatusContext.Provider value={value}>{children}</StatusContext.Provider>;
}
