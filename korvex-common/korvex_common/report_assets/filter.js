// Test filter of the index page: text, tag and status filters, sorting, and the grouped or flat
// view. Does nothing on a page without the filter input.
(function () {
  try {
    var filter = document.getElementById("test-filter");
    var section = document.getElementById("tests");
    if (!filter || !section) return;
    var toggle = document.getElementById("test-view-toggle");
    var tagSelect = document.getElementById("test-tag");
    var statusSelect = document.getElementById("test-status");
    var sortSelect = document.getElementById("test-sort");
    var grouped = document.getElementById("test-list-grouped");
    var flat = document.getElementById("test-list-flat");

    var lower = function (text) {
      return String(text || "").toLowerCase();
    };
    var number = function (text) {
      var value = Number(text);
      return isFinite(value) ? value : 0;
    };
    var currentView = function () {
      return section.dataset.view === "flat" ? "flat" : "grouped";
    };
    var casesOfView = function (view) {
      if (view === "flat") {
        if (!flat) return [];
        return Array.prototype.filter.call(flat.children, function (element) {
          return element.matches("details.test-case");
        });
      }
      return grouped ? Array.prototype.slice.call(grouped.querySelectorAll("details.test-case")) : [];
    };
    var isVisible = function (element, text, tag, status) {
      var tags = lower(element.dataset.tags);
      if (text && tags.indexOf(text) < 0 && lower(element.dataset.label).indexOf(text) < 0) return false;
      if (tag && tags.split(/\s+/).indexOf(tag) < 0) return false;
      var caseStatus = element.dataset.status;
      return status === "all" || (status === "fail" && caseStatus === "FAIL") ||
        (status === "skip" && caseStatus === "skipped");
    };
    // Ties keep the page's own order, whatever an earlier sort left.
    var comparator = function (sort) {
      var order = function (a, b) {
        return number(a.dataset.order) - number(b.dataset.order);
      };
      if (sort === "fast") {
        return function (a, b) {
          return number(a.dataset.ms) - number(b.dataset.ms) || order(a, b);
        };
      }
      if (sort === "slow") {
        return function (a, b) {
          return number(b.dataset.ms) - number(a.dataset.ms) || order(a, b);
        };
      }
      return order;
    };

    var apply = function () {
      try {
        var view = currentView();
        if (toggle) {
          toggle.textContent = view;
          toggle.setAttribute("aria-label", view + " view");
        }
        var text = lower(filter.value.trim());
        var tag = lower(tagSelect ? tagSelect.value : "");
        var status = statusSelect ? statusSelect.value : "all";
        var shown = [];
        casesOfView(view).forEach(function (element) {
          var visible = isVisible(element, text, tag, status);
          element.classList.toggle("test-hidden", !visible);
          if (visible) shown.push(element);
        });
        shown.sort(comparator(sortSelect ? sortSelect.value : "default"));
        if (view === "flat") {
          shown.forEach(function (element) {
            flat.appendChild(element);
          });
          return;
        }
        var bySuite = new Map();
        shown.forEach(function (element) {
          var suite = element.parentElement;
          if (!bySuite.has(suite)) bySuite.set(suite, []);
          bySuite.get(suite).push(element);
        });
        grouped.querySelectorAll("details.test-suite").forEach(function (suite) {
          var own = bySuite.get(suite) || [];
          own.forEach(function (element) {
            suite.appendChild(element);
          });
          suite.classList.toggle("test-hidden", own.length === 0);
        });
        grouped.querySelectorAll("details.test-project").forEach(function (project) {
          var suites = project.querySelectorAll("details.test-suite");
          var anyShown = Array.prototype.some.call(suites, function (suite) {
            return !suite.classList.contains("test-hidden");
          });
          project.classList.toggle("test-hidden", !anyShown);
        });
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
    apply();
  } catch (error) {
    console.error("korvex filter:", error);
  }
})();
