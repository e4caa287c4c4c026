// Points the Monaco loader at the bundled editor files.
self.MonacoEnvironment = { baseUrl: "__MONACO_BASE__" };
require.config({ paths: { vs: "__MONACO_BASE__/vs" } });
