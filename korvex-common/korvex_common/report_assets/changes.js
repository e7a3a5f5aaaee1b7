// Changes section of the index page: a changed file's lines are drawn when its fold (details.file)
// is first opened, from the rows it holds as data (script.fold-data), each [kind, state, old
// number, new number, text]. The page is changed through elements and text only.
(function () {
  try {
    var KINDS = ["ctx", "add", "del"];
    var MARKS = [" ", "+", "-"];
    var STATES = [" covered", " uncovered", " fail-line", ""];

    var element = function (tag, className, text) {
      var made = document.createElement(tag);
      if (className) made.className = className;
      if (text !== undefined) made.textContent = text;
      return made;
    };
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

    var drawn = new WeakSet();
    var draw = function (fold) {
      var data = fold.querySelector(":scope > script.fold-data");
      if (!data || drawn.has(fold)) return;
      drawn.add(fold);
      fold.appendChild(diffRows(JSON.parse(data.textContent)));
    };
    // Toggle events do not bubble: they are caught on the way down.
    document.addEventListener("toggle", function (event) {
      try {
        var fold = event.target;
        if (fold.open && fold.matches && fold.matches("details.file")) draw(fold);
      } catch (error) {
        console.error("korvex changes:", error);
      }
    }, true);
  } catch (error) {
    console.error("korvex changes:", error);
  }
})();
