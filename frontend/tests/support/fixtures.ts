// Users, statistics and command answers shared by the page tests.
import type { Answers } from "./pages";

export interface User {
  id: string;
  email: string;
  display_name: string | null;
  avatar_url: string | null;
  account_state: "registered";
}

export function user(over: Partial<User> = {}): User {
  return { id: "u-1", email: "ada@example.org", display_name: "Ada Lovelace", avatar_url: null, account_state: "registered", ...over };
}

export function stats(count: number) {
  return { total_usage_count: count, total_char_count: count * 20, streak_days: count ? 1 : 0, saved_keystrokes: count * 80, saved_time_seconds: count * 30 };
}

/** The settings record as get_settings answers it, with the defaults of a fresh install. */
export function settings(over: Record<string, unknown> = {}) {
  return {
    api_mode: "marlune",
    marlune_server_url: "https://speech.example",
    silence_threshold_ms: 1500,
    api_timeout_secs: 30,
    hotkey_trigger: "AltRight",
    long_record_key: "Space",
    command_activation: "double_tap",
    command_key: "AltRight",
    command_mode_enabled: true,
    selected_microphone: null,
    device_id: null,
    analytics_enabled: true,
    activation_policy: "smart",
    island_layout: { mode: "top-center", dock_edge: "top", dock_offset: 0, freeform_position: null, snap_enabled: true },
    onboarding_completed_users: {},
    user_hotwords: [],
    ...over,
  };
}

/** Answers of a quiet program with nobody signed in. */
export function signedOut(over: Answers = {}): Answers {
  return {
    auth_get_current_user: { result: null },
    get_onboarding_completed: { result: false },
    get_stats_summary: { result: stats(0) },
    set_onboarding_completed: { result: null },
    get_history: { result: { entries: [], total: 0 } },
    track_analytics_event: { result: null },
    auth_start_login: { result: null },
    auth_logout: { result: null },
    sync_hotwords: { result: { pushed: 0, pulled: 0 } },
    check_permissions: { result: { accessibility: true, is_macos: false } },
    get_settings: { result: settings() },
    save_settings: { result: null },
    list_audio_devices: { result: [{ name: "Built-in Microphone", is_default: true }] },
    get_audio_rms: { result: 0 },
    set_onboarding_active: { result: null },
    set_onboarding_command_instruction: { result: null },
    set_hotkey_suppressed: { result: null },
    delete_history_entry: { result: true },
    clear_history: { result: null },
    open_accessibility_settings: { result: null },
    ...over,
  };
}

/** Answers of a program with `u` signed in and onboarding done. */
export function signedIn(u: User = user(), over: Answers = {}): Answers {
  return signedOut({ auth_get_current_user: { result: u }, get_onboarding_completed: { result: true }, ...over });
}

/** A stored hotword as get_hotwords answers it; `n` makes its id and term. */
export function hotword(n: number, over: Record<string, unknown> = {}) {
  return {
    id: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`,
    term: `Term ${n}`,
    category: "other",
    scenes: ["general"],
    enabled: true,
    created_at: "2026-01-02T03:04:05Z",
    updated_at: "2026-01-02T03:04:05Z",
    needs_sync: false,
    ...over,
  };
}

export const hotwordList = (count: number) => Array.from({ length: count }, (_, i) => hotword(i + 1));
