// The page's entry. It is kept small and free of the UI library, so that it runs as soon as the
// page is parsed and asks at once for all the window needs: the window's own chunk, the start-up
// module with the UI library (the page already preloads it), the English table when it is needed,
// in a browser tab the session, and for the main window its first reads and the events stream.
// Asked one after the other, each would wait for the one before to load and run.
import { isDesktop, markUIReady } from './desktop';
import { startEarlyReads } from './earlyReads';
import { loadLanguageTable, readLanguagePreference } from './i18n';
import { adoptSessionProof } from './sessionProof';
import { putUpMainWindowShell } from './shell/show';
import { askSessionEarly, earlySessionReply } from './signIn';
import { chooseApplication, isMainWindow, showStartupError } from './windows';

const desktop = isDesktop();
// The chunks first: the first use of the page's storage below can take a while.
const application = chooseApplication(desktop, window.location.pathname);
// The start-up waits for it and reports its failure; until then it is no unhandled rejection.
application.catch(() => undefined);
loadLanguageTable(readLanguagePreference()).catch(() => undefined);
// The proof goes with every request, so it is taken out of the address first. The session question
// of a browser tab and the main window's reads go out together, once, when the main window's first
// frame lets them (see putUpMainWindowShell): a service that refuses the reads (401) for a session
// that has expired answers the session question alike, and the tab then signs in as it would have;
// the reads are dropped unseen.
const mainWindow = isMainWindow(desktop, window.location.pathname);
let asked = false;
const askSession = () => {
  if (!asked) {
    asked = true;
    adoptSessionProof();
    if (!desktop) askSessionEarly();
    if (mainWindow) startEarlyReads();
  }
  return earlySessionReply();
};
if (desktop) askSession();
// The page preloads the start-up module, but running it (the UI library's load) holds the page for a
// long while: the main window's first frame is put up and painted before it, where it stands.
const shell = desktop ? Promise.resolve(false) : putUpMainWindowShell(askSession).catch(() => false);
shell
  .then((shown) => {
    askSession();
    return import('./main').then((m) => m.startApplication(() => application, shown));
  })
  .then(
    () => undefined,
    () => {
      showStartupError();
      markUIReady();
    },
  );
