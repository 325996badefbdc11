// The page's entry. It is kept small and free of the UI library, so that it runs as soon as the
// page is parsed and asks at once for all the window needs: the window's own chunk, the start-up
// module with the UI library (the page already preloads it), the English table when it is needed,
// in a browser tab the session, and for the main window its first reads and the events stream.
// Asked one after the other, each would wait for the one before to load and run.
import { isDesktop, markUIReady } from './desktop';
import { startEarlyReads } from './earlyReads';
import { loadLanguageTable, readLanguagePreference } from './i18n';
import { adoptSessionProof } from './sessionProof';
import { cameFromLoopback, putUpMainWindowShell } from './shell/show';
import { askSessionEarly, earlySessionReply, grantsSession } from './signIn';
import { chooseApplication, isMainWindow, showStartupError } from './windows';

const desktop = isDesktop();
// The chunks first: the first use of the page's storage below can take a while.
const application = chooseApplication(desktop, window.location.pathname);
// The start-up waits for it and reports its failure; until then it is no unhandled rejection.
application.catch(() => undefined);
loadLanguageTable(readLanguagePreference()).catch(() => undefined);
// The proof goes with every request, so it is taken out of the address first. The session question
// of a browser tab goes out once, when the main window's first frame lets it (see
// putUpMainWindowShell). The main window's reads go out with it where the session is certain (the
// desktop; the loopback listener, where the bootstrap link's cookie signs every page in), elsewhere
// once the answer says the tab is signed in: a tab that must sign in first asks for nothing it
// would be refused.
const mainWindow = isMainWindow(desktop, window.location.pathname);
let asked = false;
const askSession = () => {
  if (!asked) {
    asked = true;
    adoptSessionProof();
    if (!desktop) askSessionEarly();
    if (mainWindow && (desktop || cameFromLoopback())) startEarlyReads();
    else if (mainWindow) earlySessionReply()?.then(
      (reply) => {
        if (grantsSession(reply)) startEarlyReads();
      },
      () => undefined,
    );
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
