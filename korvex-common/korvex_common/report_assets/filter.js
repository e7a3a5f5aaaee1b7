// Tests section of the index page: filters, sorts and switches the cases the page prints (both
// lists whole, in blocks). Nothing runs over the cases on load: the first choice reads them once
// from the page, and each later one changes only the classes of cases whose state changed and of
// their blocks, suites and projects. Sorting moves the cases of the list in view. Does nothing on
// a page without the filter input.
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

    // The cases as read from the page, once: per case its fold in each list, what the filter
    // compares and what sorting orders by. Per view its blocks and groups (suites, then projects,
    // each with its cases), each remembering how many of its cases are shown.
    var cases = null;
    var views = null;
    var read = function () {
      cases = [];
      views = {grouped: {blocks: [], groups: []}, flat: {blocks: [], groups: []}};
      var blockOf = function (view, element) {
        var block = {element: element, shown: element.children.length, size: element.children.length};
        views[view].blocks.push(block);
        return block;
      };
      childrenOf(lists.grouped, "details.test-project").forEach(function (projectFold) {
        var project = {element: projectFold, shown: 0, cases: [], suites: []};
        childrenOf(projectFold, "details.test-suite").forEach(function (suiteFold) {
          var suite = {element: suiteFold, shown: 0, cases: [], blocks: []};
          childrenOf(suiteFold, "div.test-block").forEach(function (blockElement) {
            var block = blockOf("grouped", blockElement);
            suite.blocks.push(block);
            Array.prototype.forEach.call(blockElement.children, function (fold) {
              var name = fold.querySelector("bdi");
              var item = {
                folds: {grouped: fold, flat: null}, blocks: {grouped: block, flat: null}, suite: suite,
                order: suite.cases.length, flatOrder: cases.length, shown: {grouped: true, flat: true},
                status: fold.dataset.status, ms: number(fold.dataset.ms), tags: lower(fold.dataset.tags),
                label: lower((name ? name.textContent : "") + " " + suiteFold.dataset.suite + " " + projectFold.dataset.project)
              };
              item.tagList = item.tags.split(/\s+/);
              suite.cases.push(item);
              cases.push(item);
            });
          });
          suite.shown = suite.cases.length;
          project.suites.push(suite);
          views.grouped.groups.push(suite);
        });
        project.shown = project.suites.length;
        views.grouped.groups.push(project);
      });
      var flatCases = 0;
      childrenOf(lists.flat, "div.test-block").forEach(function (blockElement) {
        var block = blockOf("flat", blockElement);
        Array.prototype.forEach.call(blockElement.children, function (fold) {
          var item = cases[flatCases++];
          if (!item) return;
          item.folds.flat = fold;
          item.blocks.flat = block;
        });
      });
    };

    var isVisible = function (item, text, tag, status) {
      if (text && item.tags.indexOf(text) < 0 && item.label.indexOf(text) < 0) return false;
      if (tag && item.tagList.indexOf(tag) < 0) return false;
      return status === "all" || (status === "fail" && item.status === "FAIL") ||
        (status === "skip" && item.status === "skipped");
    };

    // The height a block is given until the browser lays it out: its shown cases, closed.
    var ROW_PX = 30;
    var sizeBlock = function (block) {
      setHidden(block.element, block.shown === 0);
      block.element.style.containIntrinsicBlockSize = "auto " + block.shown * ROW_PX + "px";
    };

    // Sorting moves every case of the view's list (shown or not) into its place, block by block:
    // the grouped list within each suite, the flat list across the page. Ties keep the page's order.
    var sorted = {grouped: "default", flat: "default"};
    var sortView = function (view, sort) {
      var byTime = sort === "fast" ? 1 : sort === "slow" ? -1 : 0;
      var key = view === "grouped" ? "order" : "flatOrder";
      var compare = function (a, b) { return byTime * (a.ms - b.ms) || a[key] - b[key]; };
      var place = function (items, blocks) {
        items = items.slice().sort(compare);
        var next = 0;
        blocks.forEach(function (block) {
          block.shown = 0;
          for (var n = 0; n < block.size && next < items.length; n++) {
            var item = items[next++];
            block.element.appendChild(item.folds[view]);
            item.blocks[view] = block;
            if (item.shown[view]) block.shown++;
          }
          sizeBlock(block);
        });
      };
      if (view === "grouped") {
        views.grouped.groups.forEach(function (group) { if (group.blocks) place(group.cases, group.blocks); });
      } else {
        place(cases.filter(function (item) { return item.folds.flat; }), views.flat.blocks);
      }
      sorted[view] = sort;
    };

    var filterView = function (view, text, tag, status) {
      var changed = [];
      cases.forEach(function (item) {
        var fold = item.folds[view];
        if (!fold) return;
        var visible = isVisible(item, text, tag, status);
        if (visible === item.shown[view]) return;
        item.shown[view] = visible;
        setHidden(fold, !visible);
        var block = item.blocks[view];
        block.shown += visible ? 1 : -1;
        if (block.changed !== true) {
          block.changed = true;
          changed.push(block);
        }
        if (view === "grouped") item.suite.shown += visible ? 1 : -1;
      });
      changed.forEach(function (block) {
        block.changed = false;
        sizeBlock(block);
      });
      if (view !== "grouped") return;
      views.grouped.groups.forEach(function (group) {
        if (group.suites) {
          group.shown = group.suites.filter(function (suite) { return suite.shown > 0; }).length;
        }
        setHidden(group.element, group.shown === 0);
      });
    };

    var currentView = function () {
      return section.dataset.view === "flat" ? "flat" : "grouped";
    };
    var showView = function (view) {
      if (!toggle || (toggle.textContent === view && toggle.getAttribute("aria-label") === view + " view")) return;
      toggle.textContent = view;
      toggle.setAttribute("aria-label", view + " view");
    };
    // What each list shows now: the page prints both unfiltered in their default order.
    var applied = {grouped: "\n\nall", flat: "\n\nall"};
    var apply = function () {
      try {
        var view = currentView();
        showView(view);
        var text = lower(filter.value.trim());
        var tag = lower(tagSelect ? tagSelect.value : "");
        var status = statusSelect ? statusSelect.value : "all";
        var sort = sortSelect ? sortSelect.value : "default";
        var state = [text, tag, status].join("\n");
        // A select reports a choice twice (input and change): the second finds nothing to do.
        if (state === applied[view] && sort === sorted[view]) return;
        if (!cases) read();
        if (sort !== sorted[view]) sortView(view, sort);
        if (state !== applied[view]) filterView(view, text, tag, status);
        applied[view] = state;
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
    // The printed lists are what the controls say, unless the browser restored their values.
    apply();
  } catch (error) {
    console.error("korvex filter:", error);
  }
})();
