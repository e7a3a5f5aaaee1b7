// Theme button; switches the open page even without local storage.
(function () {
  try {
    var root = document.documentElement;
    var key = "korvex-theme";
    var saved = null;
    try {
      saved = window.localStorage.getItem(key);
    } catch (ignored) {
      saved = null;
    }
    if (saved) root.dataset.theme = saved;
    var button = document.getElementById("theme-toggle");
    if (!button) return;
    var showIcon = function () {
      button.textContent = root.dataset.theme === "dark" ? "\uD83C\uDF19" : "\u2600";
    };
    showIcon();
    button.addEventListener("click", function () {
      try {
        var next = root.dataset.theme === "dark" ? "light" : "dark";
        root.dataset.theme = next;
        try {
          window.localStorage.setItem(key, next);
        } catch (ignored) {}
        showIcon();
      } catch (error) {
        console.error("korvex theme:", error);
      }
    });
  } catch (error) {
    console.error("korvex theme:", error);
  }
})();
