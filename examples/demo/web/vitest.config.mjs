import { defineConfig } from 'vitest/config';

// korvex names the files it reads: the JSON report (VITEST_JSON_REPORT) and the LCOV directory
// (VITEST_COVERAGE_DIR).
const jsonReport = process.env.VITEST_JSON_REPORT;

export default defineConfig({
  test: {
    include: ['test/**/*.test.js'],
    reporters: jsonReport ? ['default', 'json'] : ['default'],
    outputFile: jsonReport ? { json: jsonReport } : undefined,
    coverage: {
      provider: 'v8',
      include: ['src/**/*.js'],
      reporter: ['lcovonly'],
      reportOnFailure: true,
      reportsDirectory: process.env.VITEST_COVERAGE_DIR ?? 'coverage',
    },
  },
});
