/*
 * Decides whether a page caller may run a command, and gives the texts for refusals. admits lets
 * application commands through unless gating is on. Plugin commands, and gated application
 * commands, must be absent from the deny list and have a grant under their name that fits the
 * caller. A grant fits through its origin and URL pattern and then its webview or window patterns.
 * All patterns go through glob_match, a shell-style matcher for '*', '?' and bracket sets with
 * ranges and negation.
 */
#include "shell/authority.hpp"

namespace platform::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// One "[...]" set at the start of `pattern` (after its '['); the length of the set with its
// closing ']', or 0 when it is not closed (then '[' is an ordinary character).
std::size_t set_length(std::string_view pattern) {
  // Index 0 holds the '['. A ']' right after the optional negation is a member, not the end, so
  // "[]a]" is one set of length 4.
  std::size_t at = 1;
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) ++at;
  if (at < pattern.size() && pattern[at] == ']') ++at;
  while (at < pattern.size() && pattern[at] != ']') ++at;
  return at < pattern.size() ? at + 1 : 0;
}

bool set_matches(std::string_view set, char c) {
  // set: "[...]" including both brackets
  std::string_view body = set.substr(1, set.size() - 2);
  bool negate = !body.empty() && (body[0] == '!' || body[0] == '^');
  if (negate) body.remove_prefix(1);
  bool found = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A dash between two characters is a range such as "a-z". A dash first or last in the body has
    // no partner two places on, so it is matched as itself.
    if (i + 2 < body.size() && body[i + 1] == '-') {
      if (body[i] <= c && c <= body[i + 2]) found = true;
      i += 2;
    } else if (body[i] == c) {
      found = true;
    }
  }
  // A negated set matches exactly the characters not found.
  return found != negate;
}

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  // Local grants need a local caller, and remote grants need a non-local caller whose URL fits
  // url_pattern. After that, one matching webview or window pattern is enough, so a grant with
  // both lists empty never matches.
  if (grant.origin == CommandGrant::Origin::Local) {
    if (!caller.local) return false;
  } else if (caller.local || !glob_match(grant.url_pattern, caller.url)) {
    return false;
  }
  for (const auto& p : grant.webview_patterns)
    if (glob_match(p, caller.webview)) return true;
  for (const auto& p : grant.window_patterns)
    if (glob_match(p, caller.window)) return true;
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        // Records the star and the text position where it began; the star first matches nothing.
        star = p++;
        star_t = t;
        continue;
      }
      if (c == '?') {
        ++p;
        ++t;
        continue;
      }
      if (c == '[') {
        if (const std::size_t n = set_length(pattern.substr(p)); n > 0) {
          if (set_matches(pattern.substr(p, n), text[t])) {
            p += n;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else if (c == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    // On a mismatch the last star takes one more text character and matching resumes after it. For
    // "*b" against "ab", 'b' fails on 'a', the star takes 'a', and 'b' then matches.
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_plugin_command(std::string_view name) { return name.starts_with(kPluginPrefix); }

bool admits(const CommandAuthority& authority, std::string_view command, const Caller& caller) {
  // A deny entry wins over any grant for the same command.
  if (!is_plugin_command(command) && !authority.application_commands_gated) return true;
  if (authority.denied.find(command) != authority.denied.end()) return false;
  const auto found = authority.allowed.find(command);
  // A command with no allowed entry is refused even when nothing denies it.
  if (found == authority.allowed.end()) return false;
  for (const auto& grant : found->second)
    if (grant_matches(grant, caller)) return true;
  return false;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace platform::shell
