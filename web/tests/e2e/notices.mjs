// What the corner notices did while a test ran, recorded inside the page itself: a success notice
// closes itself after a few seconds, and a test process slowed down by a busy machine may look too
// late. The recorder notes every notice the moment it enters the page, and measures the frames the
// browser paints (just after each, so what it measures is what the user saw):
// - every notice shown, once, with its tone, title and text, and in how many frames it was painted;
// - every frame in which a notice, refresh prompt or progress card lay over one of the `guards` (CSS
//   selectors of the controls and fields that must stay free), with both boxes;
// - in how many frames each guard was on screen beside the stack at all, so a check cannot pass for
//   want of a notice or a control to compare;
// - the frames that showed the progress card's "finished", and those that showed it beside a
//   success notice.
export async function watchNotices(page, guards) {
  await page.evaluate((selectors) => {
    window.__notices?.stop();
    const record = { notices: [], overlaps: [], compared: {}, together: [], finishedFrames: 0 };
    const seen = new WeakMap();
    const box = (element) => {
      const r = element.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    // The part of `a` inside `b`, or null.
    const clip = (a, b) => {
      const x = Math.max(a.x, b.x);
      const y = Math.max(a.y, b.y);
      const width = Math.min(a.x + a.width, b.x + b.width) - x;
      const height = Math.min(a.y + a.height, b.y + b.height) - y;
      return width > 0 && height > 0 ? { x, y, width, height } : null;
    };
    const text = (element) => element.textContent.replace(/\s+/g, ' ').trim();
    const check = (painted) => {
      const screen = { x: 0, y: 0, width: window.innerWidth, height: window.innerHeight };
      const stack = document.querySelector('.corner-stack');
      const area = stack && clip(box(stack), screen);
      const items = [];
      for (const element of stack ? stack.querySelectorAll('.notification, .refresh-prompt, .progress-card') : []) {
        const where = area && clip(box(element), area);
        if (where) items.push({ element, where });
        if (!element.matches('.notification')) continue;
        if (!seen.has(element)) {
          const entry = {
            tone: element.classList.contains('error') ? 'error' : 'success',
            title: text(element.querySelector('strong')),
            message: text(element.querySelector('p') ?? document.createElement('p')),
            frames: 0,
          };
          seen.set(element, entry);
          record.notices.push(entry);
        }
        if (painted && where) seen.get(element).frames++;
      }
      if (!painted || items.length === 0) return;
      for (const selector of selectors) {
        for (const control of document.querySelectorAll(selector)) {
          const where = clip(box(control), screen);
          if (!where) continue;
          record.compared[selector] = (record.compared[selector] ?? 0) + 1;
          for (const item of items) {
            if (!clip(item.where, where)) continue;
            if (record.overlaps.length < 20) {
              record.overlaps.push({ notice: text(item.element).slice(0, 80), control: `${selector} "${text(control).slice(0, 40)}"`, noticeBox: item.where, controlBox: where });
            }
          }
        }
      }
      const card = stack.querySelector('.progress-card.state-succeeded');
      const success = stack.querySelector('.notification.success');
      if (card) record.finishedFrames++;
      if (card && success && record.together.length < 20) record.together.push({ card: text(card), notice: text(success) });
    };
    // A task queued from an animation frame runs once that frame has been laid out and painted. It
    // measures only when nothing changed the page in between: a task that ran first (an answer from
    // the service, say) may have changed what the next frame will show, and that frame is measured.
    let changes = 0;
    const observer = new MutationObserver(() => {
      changes++;
      check(false);
    });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
    let frame = requestAnimationFrame(function paint() {
      const painted = changes;
      setTimeout(() => {
        if (changes === painted) check(true);
      });
      frame = requestAnimationFrame(paint);
    });
    window.__notices = {
      record,
      stop() {
        observer.disconnect();
        cancelAnimationFrame(frame);
      },
    };
  }, guards);
}

export const noticeRecord = (page) => page.evaluate(() => window.__notices.record);

// Waits until the recorder has seen a notice titled `title`, however long ago it closed.
export async function noticeSeen(page, title, timeout = 60000) {
  await page.waitForFunction((t) => window.__notices.record.notices.some((n) => n.title === t), title, { timeout });
}
