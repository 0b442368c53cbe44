// What the native commands answer, as the pages read it.

export interface UserInfo {
  id: string;
  email: string;
  display_name: string | null;
  avatar_url: string | null;
  account_state: string;
}

export interface StatsSummary {
  total_usage_count: number;
  total_char_count: number;
  streak_days: number;
  saved_keystrokes: number;
  saved_time_seconds: number;
}

export interface HistoryEntry {
  id: number;
  created_at: string;
  raw_text: string;
  polished_text: string;
  context: string;
}

export interface HistoryListResult {
  entries: HistoryEntry[];
  total: number;
}

export interface AudioDeviceInfo {
  name: string;
  is_default: boolean;
}
