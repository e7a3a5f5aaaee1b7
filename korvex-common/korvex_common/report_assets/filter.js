// Tests section of the index page: builds the grouped and the flat list from the cases embedded
// in the page (script#test-data), and filters, sorts and switches them. A list gets its cases a
// few hundred at a time, more as it is scrolled towards its end, and a case its details when it
// is first opened: a page of a hundred thousand tests opens and answers a keystroke at once. The
// page is changed through elements and text only. Does nothing on a page without the filter input.
(function () {
  try {
    var filter = document.getElementById("test-filter");
    var section = document.getElementById("tests");
    var data = document.getElementById("test-data");
    if (!filter || !section || !data) return;
    var toggle = document.getElementById("test-view-toggle");
    var tagSelect = document.getElementById("test-tag");
    var statusSelect = document.getElementById("test-status");
    var sortSelect = document.getElementById("test-sort");
    var lists = {grouped: document.getElementById("test-list-grouped"), flat: document.getElementById("test-list-flat")};
    // Cases added to a list at once, and how close (in pixels) its end may come before more follow.
    var BATCH = 100;
    var AHEAD = "1200px";

    var lower = function (text) {
      return String(text || "").toLowerCase();
    };
    var number = function (text) {
      var value = Number(text);
      return isFinite(value) ? value : 0;
    };
    var element = function (tag, className, text) {
      var made = document.createElement(tag);
      if (className) made.className = className;
      if (text !== undefined) made.textContent = text;
      return made;
    };
    var foldSummary = function (title, stats) {
      var summary = element("summary", "fold-summary");
      summary.appendChild(title);
      summary.appendChild(stats);
      return summary;
    };

    // Every case once, in the page's order (projects, suites, cases): `group` numbers its suite
    // across the page, `order` the case within its suite (the grouped list) and `flatOrder` across
    // the page (the flat list).
    var cases = [];
    var group = 0;
    JSON.parse(data.textContent).forEach(function (project, p) {
      project.suites.forEach(function (suite, s) {
        suite.cases.forEach(function (test, order) {
          cases.push({
            test: test, project: project, suite: suite, projectKey: String(p), suiteKey: p + "/" + s,
            key: p + "/" + s + "/" + order, group: group, order: order, flatOrder: cases.length, ms: number(test.ms),
            tags: lower(test.tags), label: lower(test.test + " " + suite.name + " " + project.name)
          });
        });
        group++;
      });
    });
    // What the reader opened or closed, so that a new filter keeps it, and what each fold on the
    // page shows: a case, or the key of a project or suite.
    var opened = new Set();
    var closed = new Set();
    var folds = new WeakMap();
    var filled = new WeakSet();

    var currentView = function () {
      return section.dataset.view === "flat" ? "flat" : "grouped";
    };
    var isVisible = function (item, text, tag, status) {
      if (text && item.tags.indexOf(text) < 0 && item.label.indexOf(text) < 0) return false;
      if (tag && item.tags.split(/\s+/).indexOf(tag) < 0) return false;
      var caseStatus = item.test.status;
      return status === "all" || (status === "fail" && caseStatus === "FAIL") ||
        (status === "skip" && caseStatus === "skipped");
    };
    // Each view and sort order is worked out once, and filtering keeps it: the grouped list sorts
    // within each suite, the flat list across the page. Ties keep the page's order.
    var orderings = {};
    var ordered = function (view, sort) {
      var name = view + " " + sort;
      if (!orderings[name]) {
        var list = cases.slice();
        var byTime = sort === "fast" ? 1 : sort === "slow" ? -1 : 0;
        var grouped = view === "grouped";
        if (byTime !== 0) {
          list.sort(function (a, b) {
            return (grouped ? a.group - b.group : 0) || byTime * (a.ms - b.ms) || a.flatOrder - b.flatOrder;
          });
        }
        orderings[name] = list;
      }
      return orderings[name];
    };

    // A case's details, made when it is first opened.
    var addDetails = function (fold, item) {
      if (filled.has(fold)) return;
      filled.add(fold);
      var test = item.test;
      var detail = element("div", "test-detail");
      if (test.reason !== undefined) {
        var reason = element("div", "test-reason");
        reason.appendChild(element("span", "neutral", "reason"));
        reason.appendChild(document.createTextNode(": " + test.reason));
        detail.appendChild(reason);
      }
      if (test.request !== undefined) detail.appendChild(element("div", "test-meta", test.request));
      if (test.snippet) {
        var snippet = element("div", "test-snippet diff" + (test.status === "FAIL" ? " fail" : ""));
        test.snippet.forEach(function (line) {
          var row = element("div", line[2] ? "row highlight" : "row");
          row.appendChild(element("span", "no", String(line[0])));
          row.appendChild(element("span", "mark", " "));
          row.appendChild(element("span", "code", line[1]));
          snippet.appendChild(row);
        });
        detail.appendChild(snippet);
      }
      if (detail.firstChild) fold.appendChild(detail);
    };
    var caseFold = function (item, flat) {
      var test = item.test;
      var fold = element("details", flat ? "test-case test-case-flat" : "test-case");
      fold.dataset.status = test.status;
      fold.dataset.ms = test.ms;
      fold.dataset.order = String(flat ? item.flatOrder : item.order);
      fold.dataset.tags = test.tags;
      fold.dataset.label = test.test + " " + item.suite.name + " " + item.project.name;
      var title = element("span", "fold-title");
      if (flat) {
        title.appendChild(element("span", "test-path", item.project.name + " > " + item.suite.name + " >"));
        title.appendChild(document.createTextNode(" " + test.test + " "));
      } else {
        title.appendChild(document.createTextNode(test.test + " "));
      }
      title.appendChild(element("span", "test-meta", "\u00b7 scope " + test.scope + " \u00b7 target " + test.target));
      var stats = element("span", "fold-stats");
      stats.appendChild(element("span", test.accent, test.status));
      stats.appendChild(document.createTextNode(" \u00b7 " + test.ms + "ms"));
      fold.appendChild(foldSummary(title, stats));
      folds.set(fold, item);
      if (opened.has(item.key)) {
        addDetails(fold, item);
        fold.open = true;
      }
      return fold;
    };
    var groupFold = function (className, attribute, named, key) {
      var fold = element("details", className);
      fold.setAttribute(attribute, named.name);
      fold.open = !closed.has(key);
      fold.appendChild(foldSummary(element("span", "fold-title", named.name), element("span", "fold-stats", named.stats)));
      folds.set(fold, key);
      return fold;
    };

    // The list being shown: its visible cases in order, how many are on the page, and the
    // project and suite folds the next case goes into.
    var shown = {view: "grouped", items: [], next: 0, project: null, suite: null, projectFold: null, suiteFold: null};
    var more = element("div", "test-more");
    var moreButton = element("button");
    moreButton.type = "button";
    more.appendChild(moreButton);
    section.appendChild(more);

    var addBatch = function () {
      var list = lists[shown.view];
      var end = Math.min(shown.items.length, shown.next + BATCH);
      for (; shown.next < end; shown.next++) {
        var item = shown.items[shown.next];
        if (shown.view === "flat") {
          list.appendChild(caseFold(item, true));
          continue;
        }
        if (item.project !== shown.project) {
          shown.project = item.project;
          shown.suite = null;
          shown.projectFold = groupFold("test-project", "data-project", item.project, item.projectKey);
          list.appendChild(shown.projectFold);
        }
        if (item.suite !== shown.suite) {
          shown.suite = item.suite;
          shown.suiteFold = groupFold("test-suite", "data-suite", item.suite, item.suiteKey);
          shown.projectFold.appendChild(shown.suiteFold);
        }
        shown.suiteFold.appendChild(caseFold(item, false));
      }
      var left = shown.items.length - shown.next;
      more.hidden = left === 0;
      moreButton.textContent = "show more (" + left + " not shown)";
      // Observing again reports at once whether the end is still near (folds closed above it).
      if (observer) {
        observer.unobserve(more);
        if (left > 0) observer.observe(more);
      }
    };
    var observer = null;
    if (window.IntersectionObserver) {
      observer = new IntersectionObserver(function (entries) {
        try {
          if (entries.some(function (entry) { return entry.isIntersecting; })) addBatch();
        } catch (error) {
          console.error("korvex filter:", error);
        }
      }, {rootMargin: AHEAD});
    }

    var applied = null;
    var apply = function () {
      try {
        var view = currentView();
        var text = lower(filter.value.trim());
        var tag = lower(tagSelect ? tagSelect.value : "");
        var status = statusSelect ? statusSelect.value : "all";
        var sort = sortSelect ? sortSelect.value : "default";
        // A select reports a choice twice (input and change): the second finds nothing to do.
        var state = [view, text, tag, status, sort].join("\n");
        if (state === applied) return;
        applied = state;
        if (toggle) {
          toggle.textContent = view;
          toggle.setAttribute("aria-label", view + " view");
        }
        lists.grouped.textContent = "";
        lists.flat.textContent = "";
        shown = {
          view: view, next: 0, project: null, suite: null, projectFold: null, suiteFold: null,
          items: ordered(view, sort).filter(function (item) { return isVisible(item, text, tag, status); })
        };
        addBatch();
      } catch (error) {
        console.error("korvex filter:", error);
      }
    };

    // Opening and closing, remembered; a case gets its details as it opens (toggle events do not
    // bubble, so they are caught on the way down).
    section.addEventListener("toggle", function (event) {
      try {
        var fold = event.target;
        var what = folds.get(fold);
        if (what === undefined) return;
        if (typeof what === "string") {
          if (fold.open) closed.delete(what); else closed.add(what);
          return;
        }
        if (fold.open) {
          opened.add(what.key);
          addDetails(fold, what);
        } else {
          opened.delete(what.key);
        }
      } catch (error) {
        console.error("korvex filter:", error);
      }
    }, true);
    moreButton.addEventListener("click", function () {
      try {
        addBatch();
      } catch (error) {
        console.error("korvex filter:", error);
      }
    });
    if (toggle) {
      toggle.addEventListener("click", function () {
        section.dataset.view = currentView() === "flat" ? "grouped" : "flat";
        apply();
      });
    }
    filter.addEventListener("input", apply);
    [tagSelect, statusSelect, sortSelect].forEach(function (select) {
      if (!select) return;
      select.addEventListener("input", apply);
      select.addEventListener("change", apply);
    });
    apply();
  } catch (error) {
    console.error("korvex filter:", error);
  }
})();
