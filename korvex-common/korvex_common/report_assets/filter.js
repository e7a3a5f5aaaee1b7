// Tests section of the index page: filters, sorts and switches the cases the page prints (the
// grouped list, whole, in blocks). Nothing runs over the cases on load. The first choice reads
// them once from the page; each choice then works out which cases match, hides the blocks left
// without one and gives the others the height of the cases they show, and sets the classes of the
// cases in the blocks on screen; a block off screen gets its cases' classes when the browser is
// about to show it. What a choice compares and orders by is read from the blocks' attributes, not
// from each case. Sorting moves the cases of the list in view; the flat list is made from the
// printed cases when the reader first switches to it. The page is changed through classes,
// attributes, text and element order. Does nothing on a page without the filter input.
(function () {
  try {
    var filter = document.getElementById("test-filter");
    var section = document.getElementById("tests");
    if (!filter || !section) return;
    var toggle = document.getElementById("test-view-toggle");
    var tagSelect = document.getElementById("test-tag");
    var statusSelect = document.getElementById("test-status");
    var sortSelect = document.getElementById("test-sort");
    var lists = {grouped: document.getElementById("test-list-grouped"), flat: document.getElementById("test-list-flat")};
    var HIDDEN = "test-hidden";
    // Cases in a block, and the height of a closed one, as the page prints them.
    var BLOCK = 100;
    var ROW_PX = 30;

    var lower = function (text) {
      return String(text || "").toLowerCase();
    };
    var number = function (text) {
      var value = Number(text);
      return isFinite(value) ? value : 0;
    };
    var childrenOf = function (parent, selector) {
      return Array.prototype.filter.call(parent.children, function (child) { return child.matches(selector); });
    };
    var setHidden = function (element, hidden) {
      if (element.classList.contains(HIDDEN) !== hidden) element.classList.toggle(HIDDEN, hidden);
    };

    // The cases as read from the page, once: per case what the filter compares, what sorting
    // orders by, and its fold in each list ("grouped", "flat"; looked up when first needed) with
    // whether its class there shows it ("groupedShows", "flatShows"): few objects, for a hundred
    // thousand cases. Per view its blocks, each with its cases in order and how many of them match; the
    // suites and projects.
    var cases = null;
    var views = {grouped: {blocks: []}, flat: {blocks: null}};
    var suites = [];
    var projects = [];
    var byElement = new Map();
    var SHOWS = {grouped: "groupedShows", flat: "flatShows"};
    var blockOf = function (view, element) {
      var block = {view: view, element: element, items: [], shown: 0, dirty: false, found: view === "flat"};
      views[view].blocks.push(block);
      byElement.set(element, block);
      return block;
    };
    var read = function () {
      cases = [];
      childrenOf(lists.grouped, "details.test-project").forEach(function (projectFold) {
        var project = {element: projectFold, suites: []};
        childrenOf(projectFold, "details.test-suite").forEach(function (suiteFold) {
          var suite = {element: suiteFold, blocks: [], cases: [], shown: 0};
          var path = projectFold.getAttribute("data-project") + " > " + suiteFold.getAttribute("data-suite") + " >";
          childrenOf(suiteFold, "div.test-block").forEach(function (element) {
            var block = blockOf("grouped", element);
            suite.blocks.push(block);
            // Per case its status and duration, and its tags and label on two lines.
            var statuses = String(element.getAttribute("data-status") || "").split(" ");
            var durations = String(element.getAttribute("data-ms") || "").split(" ");
            var lines = lower(element.getAttribute("data-find")).split("\n");
            for (var n = 0; n < element.childElementCount; n++) {
              var item = {
                grouped: null, flat: null, groupedShows: true, flatShows: true, visible: true, suite: suite,
                status: statuses[n], ms: number(durations[n]), tags: lines[2 * n] || "", label: lines[2 * n + 1] || "",
                order: suite.cases.length, flatOrder: cases.length, path: path
              };
              block.items.push(item);
              suite.cases.push(item);
              cases.push(item);
            }
            block.shown = block.items.length;
          });
          suite.shown = suite.cases.length;
          project.suites.push(suite);
          suites.push(suite);
        });
        projects.push(project);
      });
    };

    // The folds of a printed block's cases, in the page's order until a sort moves them.
    var findFolds = function (block) {
      if (block.found) return;
      block.found = true;
      var folds = block.element.children;
      block.items.forEach(function (item, n) { item.grouped = folds[n]; });
    };

    // The flat list: each case again, in the page's order, with its project and suite before its
    // name, in blocks as the grouped list has them; the cases that do not match hidden.
    var makeFlat = function () {
      views.grouped.blocks.forEach(findFolds);
      views.flat.blocks = [];
      var block = null;
      cases.forEach(function (item, n) {
        if (n % BLOCK === 0) {
          var element = document.createElement("div");
          element.className = "test-block";
          lists.flat.appendChild(element);
          block = blockOf("flat", element);
        }
        var fold = item.grouped.cloneNode(true);
        var line = fold.tagName === "DETAILS" ? fold.querySelector(":scope > summary") : fold;
        var path = document.createElement("span");
        path.className = "test-path";
        path.textContent = item.path;
        line.insertBefore(document.createTextNode(" "), line.firstChild);
        line.insertBefore(path, line.firstChild);
        setHidden(fold, !item.visible);
        item.flat = fold;
        item.flatShows = item.visible;
        block.element.appendChild(fold);
        block.items.push(item);
        if (item.visible) block.shown++;
      });
      views.flat.blocks.forEach(sizeBlock);
    };

    // The text is looked for in the tags and in the label, the tag among the tags.
    var isVisible = function (item, text, tag, status) {
      if (text && item.tags.indexOf(text) < 0 && item.label.indexOf(text) < 0) return false;
      if (tag) {
        if (!item.tagList) item.tagList = item.tags.split(" ");
        if (item.tagList.indexOf(tag) < 0) return false;
      }
      if (status === "all") return true;
      return (status === "fail" && item.status === "FAIL") || (status === "skip" && item.status === "skipped");
    };

    // A block without a matching case is hidden; the others get the height of their matching
    // cases until the browser lays them out.
    var sizeBlock = function (block) {
      setHidden(block.element, block.shown === 0);
      block.element.style.containIntrinsicBlockSize = "auto " + block.shown * ROW_PX + "px";
    };
    // The classes of a block's cases, as the filter wants them.
    var syncBlock = function (block) {
      findFolds(block);
      block.dirty = false;
      var view = block.view;
      var shows = SHOWS[view];
      block.items.forEach(function (item) {
        if (item[shows] === item.visible) return;
        item[shows] = item.visible;
        setHidden(item[view], !item.visible);
      });
    };
    // Blocks within a screen of the window get their cases' classes now, the others when the
    // browser is about to show them; a list of a few thousand cases gets them all at once.
    var EAGER_CASES = 2000;
    var syncNear = function (view) {
      var reach = window.innerHeight;
      var eager = cases.length <= EAGER_CASES;
      views[view].blocks.forEach(function (block) {
        if (!block.dirty || (block.shown === 0 && !eager)) return;
        if (eager) return syncBlock(block);
        var box = block.element.getBoundingClientRect();
        if (box.bottom >= -reach && box.top <= 2 * reach) syncBlock(block);
      });
    };
    section.addEventListener("contentvisibilityautostatechange", function (event) {
      try {
        var block = byElement.get(event.target);
        if (block && block.dirty && !event.skipped) syncBlock(block);
      } catch (error) {
        console.error("korvex filter:", error);
      }
    }, true);

    var filterCases = function (text, tag, status) {
      cases.forEach(function (item) { item.visible = isVisible(item, text, tag, status); });
      ["grouped", "flat"].forEach(function (view) {
        if (!views[view].blocks) return;
        var shows = SHOWS[view];
        views[view].blocks.forEach(function (block) {
          var shown = 0;
          block.items.forEach(function (item) {
            if (item.visible) shown++;
            if (item[shows] !== item.visible) block.dirty = true;
          });
          if (shown !== block.shown) {
            block.shown = shown;
            sizeBlock(block);
          }
        });
      });
      suites.forEach(function (suite) {
        suite.shown = suite.blocks.reduce(function (sum, block) { return sum + block.shown; }, 0);
        setHidden(suite.element, suite.shown === 0);
      });
      projects.forEach(function (project) {
        setHidden(project.element, !project.suites.some(function (suite) { return suite.shown > 0; }));
      });
    };

    // Sorting moves every case of the view's list into its place, block by block, each block
    // keeping its size: the grouped list within each suite, the flat list across the page. Ties
    // keep the page's order.
    var refill = function (blocks, items) {
      blocks.forEach(findFolds);
      var next = 0;
      blocks.forEach(function (block) {
        var size = block.items.length;
        block.items = items.slice(next, next + size);
        next += size;
      });
      blocks.forEach(function (block) {
        var view = block.view;
        var shows = SHOWS[view];
        block.element.textContent = "";
        block.shown = 0;
        block.items.forEach(function (item) {
          block.element.appendChild(item[view]);
          if (item.visible) block.shown++;
          if (item[shows] !== item.visible) block.dirty = true;
        });
        sizeBlock(block);
      });
    };
    var sorted = {grouped: "default", flat: "default"};
    var sortView = function (view, sort) {
      var byTime = sort === "fast" ? 1 : sort === "slow" ? -1 : 0;
      var key = view === "grouped" ? "order" : "flatOrder";
      var compare = function (a, b) { return byTime * (a.ms - b.ms) || a[key] - b[key]; };
      if (view === "grouped") {
        suites.forEach(function (suite) { refill(suite.blocks, suite.cases.slice().sort(compare)); });
      } else {
        refill(views.flat.blocks, cases.slice().sort(compare));
      }
      sorted[view] = sort;
    };

    var currentView = function () {
      return section.dataset.view === "flat" ? "flat" : "grouped";
    };
    var showView = function (view) {
      if (!toggle || (toggle.textContent === view && toggle.getAttribute("aria-label") === view + " view")) return;
      toggle.textContent = view;
      toggle.setAttribute("aria-label", view + " view");
    };
    // What the cases were filtered by: the page prints them all.
    var applied = ["", "", "all"].join("\n");
    var apply = function () {
      try {
        var view = currentView();
        showView(view);
        var text = lower(filter.value.trim());
        var tag = lower(tagSelect ? tagSelect.value : "");
        var status = statusSelect ? statusSelect.value : "all";
        var sort = sortSelect ? sortSelect.value : "default";
        var state = [text, tag, status].join("\n");
        var flatMissing = view === "flat" && !views.flat.blocks;
        // A select reports a choice twice (input and change): the second finds nothing to do.
        if (state === applied && sort === sorted[view] && !flatMissing) return;
        if (!cases) read();
        if (state !== applied) filterCases(text, tag, status);
        applied = state;
        if (flatMissing) makeFlat();
        if (sort !== sorted[view]) sortView(view, sort);
        syncNear(view);
      } catch (error) {
        console.error("korvex filter:", error);
      }
    };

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
    // The printed list is what the controls say, unless the browser restored their values.
    apply();
  } catch (error) {
    console.error("korvex filter:", error);
  }
})();
