// The id of the template that carries the main window's first frame in `language`: written by the
// build, read by the page's entry.
export const shellTemplateId = (language: string) => `main-window-shell-${language}`;
