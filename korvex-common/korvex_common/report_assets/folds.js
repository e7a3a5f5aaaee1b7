// Folds drawn when they are first opened, from the data they hold (script.fold-data): the lines
// of a changed file on the index page (details.file), and a measured source with each line
// marked covered, not covered or not measured on the phases page (details.source, whose source
// lines are embedded once per page in the script.source-lines its data-source names). The page is
// changed through elements and text only.
(function () {
  try {
    var KINDS = ["ctx", "add", "del"];
    var MARKS = [" ", "+", "-"];
    var STATES = [" covered", " uncovered", " fail-line", ""];
    var LINE_STYLES = {
      c: "display:block;background:#194f39;color:#fff",
      u: "display:block;background:#632e36;color:#fff"
    };
    var UNMEASURED_STYLE = "display:block;";

    var element = function (tag, className, text) {
      var made = document.createElement(tag);
      if (className) made.className = className;
      if (text !== undefined) made.textContent = text;
      return made;
    };
    var lineNumber = function (n) {
      var digits = String(n);
      return digits.length < 5 ? "     ".slice(digits.length) + digits : digits;
    };

    // Rows of [kind, state, old number, new number, text].
    var diffRows = function (rows) {
      var diff = element("div", "diff");
      rows.forEach(function (row) {
        var line = element("div", "row " + KINDS[row[0]] + STATES[row[1]]);
        line.appendChild(element("span", "no", (row[2] === null ? "-" : row[2]) + "/" + (row[3] === null ? "-" : row[3])));
        line.appendChild(element("span", "mark", MARKS[row[0]]));
        line.appendChild(element("span", "code", row[4]));
        diff.appendChild(line);
      });
      return diff;
    };
    // One character per line of the source: "c" covered, "u" not covered, anything else not measured.
    var sourceListing = function (fold, states) {
      var lines = JSON.parse(document.getElementById(fold.dataset.source).textContent);
      var pre = element("pre");
      lines.forEach(function (text, i) {
        var line = element("span", "", lineNumber(i + 1) + " " + text);
        line.setAttribute("style", LINE_STYLES[states.charAt(i)] || UNMEASURED_STYLE);
        pre.appendChild(line);
      });
      return pre;
    };

    var drawn = new WeakSet();
    var draw = function (fold) {
      var data = fold.querySelector(":scope > script.fold-data");
      if (!data || drawn.has(fold)) return;
      drawn.add(fold);
      var value = JSON.parse(data.textContent);
      if (fold.classList.contains("file")) fold.appendChild(diffRows(value));
      if (fold.classList.contains("source")) fold.appendChild(sourceListing(fold, value));
    };

    // Toggle events do not bubble: they are caught on the way down.
    document.addEventListener("toggle", function (event) {
      try {
        var fold = event.target;
        if (fold.open && fold.matches && fold.matches("details.file, details.source")) draw(fold);
      } catch (error) {
        console.error("korvex folds:", error);
      }
    }, true);
    // A fold the page opens from the start is drawn at once.
    document.querySelectorAll("details.file[open], details.source[open]").forEach(function (fold) {
      try {
        draw(fold);
      } catch (error) {
        console.error("korvex folds:", error);
      }
    });
  } catch (error) {
    console.error("korvex folds:", error);
  }
})();
