#include "internal/controlapi/server/link_page.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace nimbrel::controlapi {
namespace {

struct pageTexts {
  std::string_view title, lifetime, mac, elsewhere;
};

// The Mac's way is the GUI's own text for an expired session, in both languages.
constexpr pageTexts kChinese{
    "登录链接无效或已过期",
    "每个登录链接只能打开一次，并在生成 30 秒后失效。",
    "请点击 macOS 菜单栏中的 Nimbrel 图标，然后选择“打开 Nimbrel 面板”。",
    "不在 Mac 上时（例如开发用的模拟环境），请在启动服务的电脑上运行下面的命令，获取新的登录链接：",
};
constexpr pageTexts kEnglish{
    kDeadLinkText,
    "A sign-in link opens once, within 30 seconds of being made.",
    "Click the Nimbrel icon in the macOS menu bar, then choose “Open Nimbrel Panel”.",
    "Not on a Mac (for example the development rig)? Run this command on the computer that started the "
    "service for a new sign-in link:",
};

bool startsWithChinese(std::string_view tag) {
  std::string lower = base::ToLowerASCII(base::TrimSpace(tag));
  return lower == "zh" || lower.starts_with("zh-");
}

}  // namespace

std::string linkPageLanguage(std::string_view preference, std::string_view acceptLanguage) {
  if (preference == "zh-Hans" || preference == "en") return std::string(preference);
  std::string_view first = acceptLanguage.substr(0, acceptLanguage.find(','));
  first = first.substr(0, first.find(';'));
  return startsWithChinese(first) ? "zh-Hans" : "en";
}

bool acceptsHTML(std::string_view accept) {
  for (std::string_view rest = accept; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    item = item.substr(0, item.find(';'));
    if (base::ToLowerASCII(base::TrimSpace(item)) == "text/html") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string deadLinkPage(std::string_view language, std::string_view newLinkHint) {
  const pageTexts& t = language == "zh-Hans" ? kChinese : kEnglish;
  std::string elsewhere;
  if (!newLinkHint.empty())
    elsewhere = fmt::format("<p>{}</p>\n<pre><code>{}</code></pre>\n", t.elsewhere, base::EscapeHTML(newLinkHint));
  // The GUI's palette and card, light when the system is light; the page needs no script.
  return fmt::format(
      R"(<!doctype html>
<html lang="{}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{} · Nimbrel</title>
<style>
:root {{ --bg: #0f1714; --panel: #16211d; --line: #2b3a34; --text: #e4efe9; --muted: #93a79e; --accent: #3fb884;
  --code: #1d2a25; color-scheme: dark;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Noto Sans CJK SC", sans-serif; }}
:root:lang(en) {{ font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Arial, "Nimbus Sans",
  "DejaVu Sans", "PingFang SC", "Noto Sans CJK SC", sans-serif; }}
@media (prefers-color-scheme: light) {{
  :root {{ --bg: #f2f7f4; --panel: #ffffff; --line: #d7e3dc; --text: #1d2f28; --muted: #5d7268; --accent: #24935f;
    --code: #f7faf8; color-scheme: light; }}
}}
html, body {{ margin: 0; min-height: 100%; background: var(--bg); color: var(--text); }}
main {{ box-sizing: border-box; max-width: 560px; margin: 12vh auto 0; padding: 32px; border-radius: 12px;
  background: var(--panel); border: 1px solid var(--line); }}
.brand {{ display: flex; align-items: center; gap: 10px; font-weight: 600; }}
h1 {{ font-size: 20px; margin: 20px 0 8px; }}
p {{ line-height: 1.6; }}
.muted {{ color: var(--muted); }}
pre {{ margin: 0; padding: 10px 12px; border-radius: 8px; background: var(--code); border: 1px solid var(--line);
  white-space: pre-wrap; word-break: break-all; }}
code {{ font-family: ui-monospace, "SF Mono", Menlo, "DejaVu Sans Mono", monospace; font-size: 13px; color: var(--accent); }}
@media (max-width: 600px) {{ main {{ margin: 0; min-height: 100vh; border-radius: 0; border: 0; padding: 24px; }} }}
</style>
</head>
<body>
<main role="alert">
<div class="brand"><img src="/nimbrel-icon.png" alt="" width="28" height="28"><span>Nimbrel</span></div>
<h1>{}</h1>
<p class="muted">{}</p>
<p>{}</p>
{}</main>
</body>
</html>
)",
      language == "zh-Hans" ? "zh-Hans" : "en", t.title, t.title, t.lifetime, t.mac, elsewhere);
}

}  // namespace nimbrel::controlapi
