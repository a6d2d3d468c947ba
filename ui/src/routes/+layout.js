// The page is built ahead of time as an empty shell and rendered only in the window's web view.
export const prerender = true;
export const ssr = false;
