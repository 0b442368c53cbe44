// The newest history entries (at most 100), reloaded after every finished dictation.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke } from "../../bridge";
import { useNativeEvent } from "../../shared/events";
import type { HistoryEntry, HistoryListResult } from "../../shared/types";

export const HISTORY_PAGE_SIZE = 100;

export interface HistoryContextValue {
  entries: HistoryEntry[];
  total: number;
  loading: boolean;
  reload(search?: string): Promise<void>;
  deleteEntry(id: number): Promise<void>;
  clearAll(): Promise<void>;
}

const HistoryContext = createContext<HistoryContextValue>({
  entries: [],
  total: 0,
  loading: false,
  reload: async () => {},
  deleteEntry: async () => {},
  clearAll: async () => {},
});

export const useHistoryContext = () => useContext(HistoryContext);

export function HistoryProvider({ children }: { children: ReactNode }) {
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  // Loads overlap (a search, then a new dictation): only the newest one's answer is shown.
  const latest = useRef(0);
  // Deletes and clears done so far: an answer read before one of them would bring rows back.
  const edits = useRef(0);

  const reload = useCallback(async (search?: string) => {
    const request = ++latest.current;
    const editsBefore = edits.current;
    setLoading(true);
    try {
      const r = await invoke<HistoryListResult>("get_history", { search: search ? search : null, limit: HISTORY_PAGE_SIZE, offset: 0 });
      if (request === latest.current && editsBefore === edits.current) {
        setEntries(r.entries);
        setTotal(r.total);
      }
    } catch (e) {
      console.error("Failed to load history:", e);
    } finally {
      if (request === latest.current) setLoading(false);
    }
  }, []);

  const deleteEntry = useCallback(async (id: number) => {
    try {
      await invoke<boolean>("delete_history_entry", { id });
      edits.current++;
      setEntries((list) => list.filter((e) => e.id !== id));
      setTotal((t) => t - 1);
    } catch (e) {
      console.error("Failed to delete history entry:", e);
    }
  }, []);

  const clearAll = useCallback(async () => {
    try {
      await invoke("clear_history");
      edits.current++;
      setEntries([]);
      setTotal(0);
    } catch (e) {
      console.error("Failed to clear history:", e);
    }
  }, []);

  useEffect(() => {
    reload();
  }, [reload]);
  useNativeEvent("history-added", () => reload());

  const value = useMemo(() => ({ entries, total, loading, reload, deleteEntry, clearAll }), [entries, total, loading, reload, deleteEntry, clearAll]);
  return <HistoryContext.Provider value={value}>{children}</HistoryContext.Provider>;
}
