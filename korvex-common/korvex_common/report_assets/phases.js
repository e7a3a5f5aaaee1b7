// The phases page: each section's test results and measured sources are drawn from the lists it
// holds as data (script.list-data, data-items "results" or "sources"), a few hundred at a time in
// the list's place, more as it is scrolled to its end or on the button there; a source's lines
// when its fold is first opened, from the lines embedded once per page (script.source-lines),
// each marked covered, not covered or not measured. One result can hold a hundred thousand tests
// and a section thousands of sources. The page is changed through elements and text only.
(function () {
  try {
    var BATCH = 200;
    var AHEAD = "1200px";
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

    // A result: [status, name, duration, parts...], the parts its message ("pre"), an
    // attachment's link ("a", target, name) or picture ("img", target, name), or a note.
    var result = function (test) {
      var item = element("li");
      item.appendChild(element("strong", "", test[0]));
      item.appendChild(document.createTextNode(" " + test[1] + " (" + test[2] + " ms)"));
      test.slice(3).forEach(function (part) {
        if (part[0] === "pre") {
          item.appendChild(element("pre", "", part[1]));
        } else if (part[0] === "a") {
          var paragraph = element("p");
          var link = element("a", "", part[2]);
          link.setAttribute("href", part[1]);
          paragraph.appendChild(link);
          item.appendChild(paragraph);
        } else if (part[0] === "img") {
          var picture = element("img");
          picture.setAttribute("style", "max-width:100%");
          picture.setAttribute("src", part[1]);
          picture.setAttribute("alt", part[2]);
          item.appendChild(picture);
        } else if (part[0] === "note") {
          item.appendChild(element("p", "muted", part[1]));
        }
      });
      return item;
    };
    // A source: [id of its lines, summary, one mark per line: "c" covered, "u" not covered].
    var marks = new WeakMap();
    var source = function (data) {
      var fold = element("details", "source");
      fold.dataset.source = data[0];
      fold.appendChild(element("summary", "", data[1]));
      marks.set(fold, data[2]);
      return fold;
    };
    var drawSource = function (fold) {
      var states = marks.get(fold);
      if (states === undefined) return;
      marks.delete(fold);
      var lines = JSON.parse(document.getElementById(fold.dataset.source).textContent);
      var listing = element("pre");
      lines.forEach(function (text, i) {
        var line = element("span", "", lineNumber(i + 1) + " " + text);
        line.setAttribute("style", LINE_STYLES[states.charAt(i)] || UNMEASURED_STYLE);
        listing.appendChild(line);
      });
      fold.appendChild(listing);
    };

    var lists = new Map();
    var observer = null;
    var addBatch = function (list) {
      var end = Math.min(list.items.length, list.next + BATCH);
      for (; list.next < end; list.next++) list.more.parentNode.insertBefore(list.draw(list.items[list.next]), list.more);
      var left = list.items.length - list.next;
      list.more.hidden = left === 0;
      list.button.textContent = "show more (" + left + " not shown)";
      // Observing again reports at once whether the end is still near.
      if (observer) {
        observer.unobserve(list.more);
        if (left > 0) observer.observe(list.more);
      }
    };
    if (window.IntersectionObserver) {
      observer = new IntersectionObserver(function (entries) {
        entries.forEach(function (entry) {
          try {
            if (entry.isIntersecting) addBatch(lists.get(entry.target));
          } catch (error) {
            console.error("korvex phases:", error);
          }
        });
      }, {rootMargin: AHEAD});
    }
    document.querySelectorAll("script.list-data").forEach(function (data) {
      try {
        var inList = data.parentNode.tagName === "UL";
        var more = element(inList ? "li" : "div", "test-more");
        var button = element("button");
        button.type = "button";
        more.appendChild(button);
        data.parentNode.insertBefore(more, data.nextSibling);
        var list = {
          items: JSON.parse(data.textContent), next: 0, more: more, button: button,
          draw: data.dataset.items === "sources" ? source : result
        };
        lists.set(more, list);
        button.addEventListener("click", function () {
          try {
            addBatch(list);
          } catch (error) {
            console.error("korvex phases:", error);
          }
        });
        addBatch(list);
      } catch (error) {
        console.error("korvex phases:", error);
      }
    });
    // Toggle events do not bubble: they are caught on the way down.
    document.addEventListener("toggle", function (event) {
      try {
        if (event.target.open) drawSource(event.target);
      } catch (error) {
        console.error("korvex phases:", error);
      }
    }, true);
  } catch (error) {
    console.error("korvex phases:", error);
  }
})();
