// Sends the quorp to the validation API and shows the cleaned text or the error.
(function () {
  const form = document.getElementById("quorp-form");
  const input = document.getElementById("quorp");
  const result = document.getElementById("result");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const res = await fetch("/api/validate_quorp", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ body: input.value }),
      });
      const data = await res.json();
      result.textContent = res.ok ? "Cleaned: " + data.cleaned_body : "Error: " + data.error;
    } catch (err) {
      result.textContent = "Could not reach the service.";
    }
  });
  document.body.dataset.ready = "yes";
})();
